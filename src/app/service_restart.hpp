// Restarting a running service after the update command installed a new
// executable, so that the new one takes over at once.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "service/manager.hpp"

namespace corvane::app {

struct RestartTiming {
  std::chrono::milliseconds poll = std::chrono::milliseconds(250);
  // After this the start is tried all the same.
  std::chrono::milliseconds give_up = std::chrono::seconds(60);
};

// Only a service that is running is touched: it is asked to stop, waited for
// until the service manager reports it stopped, and started again ("<name>
// restarted on <version>"). Returns the command's exit code: 1 when the stop
// or the start was refused (said on `err`), else 0.
int RestartServiceAfterUpdate(service::Manager& manager, const std::string& version,
                              std::ostream& out, std::ostream& err,
                              const RestartTiming& timing = {});

}  // namespace corvane::app
