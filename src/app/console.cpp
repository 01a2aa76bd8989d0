#include "app/console.hpp"

#include <signal.h>

#include "base/stop_signals.hpp"

namespace corvane::app {

int RunInConsole(const std::function<int(Context&)>& body) {
  return RunUntilSignalled({SIGINT, SIGTERM, SIGHUP}, body).code;
}

}  // namespace corvane::app
