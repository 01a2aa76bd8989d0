// Control of the agent's registration with the system's service manager.
// Every operation opens and closes its own connection to the service manager;
// a Manager holds no state and may be used from any one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"

namespace corvane::service {

inline constexpr char kServiceName[] = "corvane-agent";

// The texts Status answers with.
inline constexpr char kStatusRunning[] = "running";
inline constexpr char kStatusStopped[] = "stopped";
inline constexpr char kStatusNotInstalled[] = "not installed";
inline constexpr char kStatusUnknown[] = "unknown";

// The state the service manager reports, told apart more finely than Status
// does: "stopped" is also the text while a stop is still pending.
enum class State { kStopped, kStopPending, kStartPending, kRunning, kOther, kNotInstalled };

// What Status says for `state`: one of the kStatus texts above.
std::string StatusText(State state);

class Manager {
 public:
  virtual ~Manager() = default;
  // Registers the service to run `program` with `config_path` and starts it.
  [[nodiscard]] virtual corvane::Status Install(const std::string& program,
                                                const std::string& config_path) = 0;
  // Asks for a start; does not wait for it.
  [[nodiscard]] virtual corvane::Status Start() = 0;
  // "running", "stopped", "not installed" or "unknown"; an error means
  // "unknown".
  [[nodiscard]] virtual Result<std::string> Status() = 0;
  // Sends the stop request; does not wait for the service to stop.
  [[nodiscard]] virtual corvane::Status Stop() = 0;
  [[nodiscard]] virtual corvane::Status Uninstall() = 0;
  // The service's state as the service manager reports it now.
  [[nodiscard]] virtual Result<State> QueryState() = 0;
};

// The Manager of this platform.
std::unique_ptr<Manager> NewManager();

}  // namespace corvane::service
