#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/stop_signals.hpp"
#include "service/run.hpp"

namespace corvane::service {

bool StartedBySystemd(const char* invocation_id, pid_t parent) {
  return invocation_id != nullptr && invocation_id[0] != '\0' && parent == 1;
}

bool IsSystemService() { return StartedBySystemd(std::getenv("INVOCATION_ID"), ::getppid()); }

bool LaunchedByDoubleClick() { return false; }

Result<int> RunAsService(const std::function<int(Context&)>& body) {
  // systemd stops a unit with SIGTERM; SIGINT is taken as the same request.
  const SignalledRun run = RunUntilSignalled({SIGTERM, SIGINT}, body);
  return run.signalled ? 0 : run.code;
}

}  // namespace corvane::service
