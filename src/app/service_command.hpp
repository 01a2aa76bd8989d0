// The service command: registering the agent with the system's service
// manager, removing it, starting, stopping and asking for its state. Takes
// the Manager as an interface so that tests can stand in for the system.
#pragma once

#include <iosfwd>
#include <string>

#include "app/commands.hpp"
#include "base/error.hpp"
#include "service/manager.hpp"

namespace corvane::app {

// Checks that the configuration at `config_path` loads and validates, then
// registers this program with `manager` to run with that configuration (its
// path made absolute, since the service starts in another working folder)
// and prints "<name> installed and started, running <program>" on `out`.
// Errors: the configuration's error with "run `corvane-agent configure`
// first" on a second line; the Manager's error unchanged.
[[nodiscard]] Status InstallService(service::Manager& manager, const std::string& config_path,
                                    std::ostream& out);

// `service <action> [--config <path>]` against `manager`, printing on `out`
// and `err`; returns the exit code, 0 on success and 1 on any failure.
int RunServiceAction(const Args& args, service::Manager& manager, std::ostream& out,
                     std::ostream& err);

}  // namespace corvane::app
