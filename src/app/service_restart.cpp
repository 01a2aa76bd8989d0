/*
 * Stops a running service, waits for the stop to finish and starts it again. Status decides
 * whether there is anything to restart, QueryState when the stop is complete.
 */
#include "app/service_restart.hpp"

#include <fmt/format.h>

#include <ostream>
#include <thread>

namespace corvane::app {

namespace {

// Waits until the service is really stopped: a stop still pending already
// reads "stopped" in Status.
void WaitUntilStopped(service::Manager& manager, const RestartTiming& timing) {
  const auto give_up = std::chrono::steady_clock::now() + timing.give_up;
  while (std::chrono::steady_clock::now() < give_up) {
    // A failed query counts as not stopped yet and is tried again after the pause.
    auto state = manager.QueryState();
    if (state && (*state == service::State::kStopped || *state == service::State::kNotInstalled)) {
      return;
    }
    std::this_thread::sleep_for(timing.poll);
  }
}

}  // namespace

int RestartServiceAfterUpdate(service::Manager& manager, const std::string& version,
                              std::ostream& out, std::ostream& err, const RestartTiming& timing) {
  auto status = manager.Status();
  // An unreadable status is treated like a stopped service: nothing is touched and the exit code
  // stays 0.
  if (!status || *status != service::kStatusRunning) return 0;
  if (auto stopped = manager.Stop(); !stopped) {
    err << "installed, but stopping the service failed: " << stopped.error().text() << "\n";
    return 1;
  }
  WaitUntilStopped(manager, timing);
  if (auto started = manager.Start(); !started) {
    err << "installed, but starting the service failed: " << started.error().text() << "\n";
    return 1;
  }
  out << fmt::format("{} restarted on {}\n", service::kServiceName, version);
  return 0;
}

}  // namespace corvane::app
