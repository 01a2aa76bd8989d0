// A console program is stopped through its console's control events rather
// than signals: Ctrl+C and Ctrl+Break, the console window being closed, the
// user logging off and the system shutting down. The signal numbers the
// caller names are the POSIX view of the same request and are not used here.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/stop_signals.hpp"

namespace corvane {

namespace {

using namespace std::chrono_literals;

// For these events the system ends the process once the handler returns, so
// the handler holds it until the orderly stop is done, though never beyond
// the time the system allows (5 s for a closed window, 20 s for log-off and
// shutdown), after which it would be ended anyway, mid-write.
constexpr auto kCloseHold = 4500ms;
constexpr auto kSessionEndHold = 19s;

// The one run in progress; the handler is a plain function the system calls
// on a thread of its own, so it finds the run here.
struct Capture {
  std::mutex mu;
  std::condition_variable body_returned;
  Context* ctx = nullptr;
  bool signalled = false;
};

Capture& TheCapture() {
  static Capture capture;
  return capture;
}

BOOL WINAPI ConsoleHandler(DWORD event) { return OnConsoleEvent(event) ? TRUE : FALSE; }

}  // namespace

bool OnConsoleEvent(unsigned long event) {
  std::chrono::milliseconds hold{};
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
      hold = kCloseHold;
      break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      hold = kSessionEndHold;
      break;
    default:
      return false;
  }
  Capture& capture = TheCapture();
  std::unique_lock lock(capture.mu);
  if (capture.ctx == nullptr) return false;  // the run is over: the default action
  if (!capture.signalled) {
    capture.signalled = true;
    capture.ctx->Cancel();
  }
  capture.body_returned.wait_for(lock, hold, [&] { return capture.ctx == nullptr; });
  return true;
}

SignalledRun RunUntilSignalled(std::initializer_list<int> /*signals*/,
                               const std::function<int(Context&)>& body) {
  Capture& capture = TheCapture();
  Context ctx;
  {
    std::lock_guard lock(capture.mu);
    capture.ctx = &ctx;
    capture.signalled = false;
  }
  // Whoever started us may have switched Ctrl+C off (the setting is
  // inherited); the person at this console expects it to stop the agent.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(ConsoleHandler, TRUE);
  const int code = body(ctx);
  bool signalled = false;
  {
    std::lock_guard lock(capture.mu);
    capture.ctx = nullptr;
    signalled = capture.signalled;
  }
  capture.body_returned.notify_all();
  SetConsoleCtrlHandler(ConsoleHandler, FALSE);
  return {.code = code, .signalled = signalled};
}

}  // namespace corvane
