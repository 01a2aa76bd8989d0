// How the process was started, and running the agent's body under the
// service manager. Call from the main thread before any other thread starts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvane::service {

// Where the service manager keeps nothing of a service's standard error,
// the service also logs to a file beside its configuration; systemd's
// journal keeps it.
#ifdef _WIN32
inline constexpr bool kServiceLogsToFile = true;
#else
inline constexpr bool kServiceLogsToFile = false;
#endif
inline constexpr char kServiceLogName[] = "corvane-agent.log";

// True when the service manager started this process; a test that cannot be
// made counts as no.
bool IsSystemService();

// The decision of IsSystemService under systemd, given the INVOCATION_ID
// variable (null when unset) and the parent's process id: systemd sets the
// variable for every process it starts as a system unit, as their parent.
bool StartedBySystemd(const char* invocation_id, pid_t parent);

// The decision of IsSystemService on Windows, given the parent process's
// image name and session: the service control manager is services.exe and
// runs in session 0, where no user's program runs. Wine runs every process,
// its services.exe included, in session 1, so under Wine (`under_wine`) the
// session cannot tell and only the name is compared.
bool StartedByServiceControlManager(std::string_view parent_image, std::uint32_t parent_session,
                                    bool under_wine);

// True when a user started the program from the desktop, so that it has a
// console of its own: on Windows, this process is the only one attached to
// its console and is no service; never on Linux.
bool LaunchedByDoubleClick();

// Runs `body` as the service until it returns or the service is told to
// stop; the context given to the body is cancelled by the stop request.
// Returns the code the service ends with: 0 after a stop request, whatever
// the body returned, else the body's own code (75 makes the service manager
// start the program again). An error when the service manager cannot take
// the process over.
[[nodiscard]] Result<int> RunAsService(const std::function<int(Context&)>& body);

}  // namespace corvane::service
