#include "app/console.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace corvane::app {

int RunInConsole(const std::function<int(Context&)>& body) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  sigset_t previous;
  // Blocked here, the mask is inherited by every thread the body starts, so
  // only the capture thread below ever receives these signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

  Context ctx;
  std::atomic<bool> done{false};
  std::thread capture([&] {
    const timespec poll{0, 100'000'000};
    while (!done.load()) {
      if (sigtimedwait(&stop_signals, nullptr, &poll) > 0) ctx.Cancel();
    }
  });
  const int code = body(ctx);
  done.store(true);
  capture.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return code;
}

}  // namespace corvane::app
