// The agent as a systemd service: a unit file in the system's unit folder,
// and systemctl (found through PATH at each operation, run without a shell)
// for everything else.
#pragma once

#include <memory>
#include <string>

#include "service/manager.hpp"

namespace corvane::service {

inline constexpr char kUnitName[] = "corvane-agent.service";
inline constexpr char kSystemUnitDir[] = "/etc/systemd/system";

// The unit that runs `program --config <config_path>`: restarted 15 s after
// it ends with a non-zero code (the agent's 75 asks for exactly that), at most
// three restarts a day, started at boot once the network is up.
std::string UnitText(const std::string& program, const std::string& config_path);

// A Manager whose unit file lives in `unit_dir`.
std::unique_ptr<Manager> NewSystemdManager(std::string unit_dir = kSystemUnitDir);

}  // namespace corvane::service
