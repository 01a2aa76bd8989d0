// A console program is stopped through its console's control events rather
// than signals: Ctrl+C and Ctrl+Break, the console window being closed, the
// user logging off and the system shutting down. The signal numbers the
// caller names are the POSIX view of the same request and are not used here.
//
// A console program that has loaded user32 (this one does, through the
// cryptography library) is told of log-off and shutdown only through its
// top-level windows (WM_QUERYENDSESSION, WM_ENDSESSION), never through the
// console handler. So a hidden window, on a thread of its own, takes those
// and stops the run as the handler would.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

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

LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;  // the agent never stands in the way of a log-off
    case WM_ENDSESSION:
      // The process is ended once this returns: hold it until the run has
      // stopped, within the time the system allows, as for the console.
      if (wparam != FALSE) {
        OnConsoleEvent((lparam & ENDSESSION_LOGOFF) != 0 ? CTRL_LOGOFF_EVENT : CTRL_SHUTDOWN_EVENT);
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// The hidden window for the session's end, for the length of one run. Where
// no window can be made (no desktop), the run goes on without one. The run
// does not wait for the window to be made; its end does.
class SessionWindow {
 public:
  SessionWindow() {
    std::promise<HWND> made;
    window_ = made.get_future();
    try {
      thread_ = std::thread([made = std::move(made)]() mutable { run(made); });
    } catch (const std::system_error&) {
      window_ = {};
    }
  }
  SessionWindow(const SessionWindow&) = delete;
  SessionWindow& operator=(const SessionWindow&) = delete;
  ~SessionWindow() {
    if (!thread_.joinable()) return;
    if (HWND window = window_.get(); window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
    thread_.join();
  }

 private:
  static void run(std::promise<HWND>& made) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = sessionWindowProc;
    window_class.hInstance = instance;
    window_class.lpszClassName = L"corvane-agent session";
    RegisterClassW(&window_class);  // fails harmlessly when a run before registered it
    // Top-level (a message-only window hears no session end), never shown.
    HWND window = CreateWindowExW(0, window_class.lpszClassName, L"corvane-agent", WS_OVERLAPPED, 0,
                                  0, 0, 0, nullptr, nullptr, instance, nullptr);
    made.set_value(window);
    if (window == nullptr) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }

  std::thread thread_;
  std::future<HWND> window_;
};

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
  int code = 0;
  {
    const SessionWindow session_window;
    code = body(ctx);
    {
      std::lock_guard lock(capture.mu);
      capture.ctx = nullptr;
    }
    capture.body_returned.notify_all();
  }
  bool signalled = false;
  {
    std::lock_guard lock(capture.mu);
    signalled = capture.signalled;
  }
  SetConsoleCtrlHandler(ConsoleHandler, FALSE);
  return {.code = code, .signalled = signalled};
}

}  // namespace corvane
