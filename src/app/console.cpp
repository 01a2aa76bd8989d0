#include "app/console.hpp"

#include <signal.h>

#include "base/stop_signals.hpp"

namespace corvane::app {

int RunInConsole(const std::function<int(Context&)>& body) {
#ifdef _WIN32
  // The console's own stop events (Ctrl+C, Ctrl+Break, close, log-off,
  // shutdown) are caught whatever the list holds.
  return RunUntilSignalled({SIGINT, SIGTERM, SIGBREAK}, body).code;
#else
  return RunUntilSignalled({SIGINT, SIGTERM, SIGHUP}, body).code;
#endif
}

}  // namespace corvane::app
