/*
 * Runs the body while a second thread collects the blocked stop signals and cancels the body's
 * context.
 */
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "base/stop_signals.hpp"

namespace corvane {

SignalledRun RunUntilSignalled(std::initializer_list<int> signals,
                               const std::function<int(Context&)>& body) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signo : signals) sigaddset(&stop_signals, signo);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

  Context ctx;
  std::atomic<bool> done{false};
  std::atomic<bool> signalled{false};
  std::thread capture([&] {
    // 100 ms: the longest the capture thread takes to notice done, and so about the most the join
    // adds.
    const timespec poll{0, 100'000'000};
    while (!done.load()) {
      if (sigtimedwait(&stop_signals, nullptr, &poll) > 0) {
        signalled.store(true);
        ctx.Cancel();
      }
    }
  });
  const int code = body(ctx);
  done.store(true);
  capture.join();
  // A stop signal that came after the capture thread's last wait is still pending and is delivered
  // here, unless the caller already had it blocked.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return {.code = code, .signalled = signalled.load()};
}

}  // namespace corvane
