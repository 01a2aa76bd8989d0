#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "base/stop_signals.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A closed window, a log-off and a shutdown end the process once the handler
// returns: the handler must hold it until the body's orderly stop is done.
TEST(RunUntilSignalled, SessionEndingEventsHoldTheProcessUntilTheBodyReturned) {
  for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    std::atomic<bool> handler_returned{false};
    bool handler_took_it = false;
    bool held_during_stop = false;
    std::thread handler;
    const SignalledRun run = RunUntilSignalled({}, [&](Context& ctx) {
      handler = std::thread([&] {
        handler_took_it = OnConsoleEvent(event);
        handler_returned = true;
      });
      if (ctx.SleepFor(10s)) return -1;
      // A second request meanwhile is absorbed and does not cut the stop short.
      if (!OnConsoleEvent(CTRL_C_EVENT)) return -2;
      std::this_thread::sleep_for(300ms);
      held_during_stop = !handler_returned;
      return 3;
    });
    handler.join();
    EXPECT_EQ(run.code, 3);
    EXPECT_TRUE(run.signalled);
    EXPECT_TRUE(held_during_stop);
    EXPECT_TRUE(handler_took_it);
  }
  // With no run in progress the system's default action applies.
  EXPECT_FALSE(OnConsoleEvent(CTRL_C_EVENT));
}

TEST(RunUntilSignalled, InterruptAndBreakCancelAtOnce) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    SCOPED_TRACE(event);
    bool took = false;
    const SignalledRun run = RunUntilSignalled({}, [&](Context& ctx) {
      took = OnConsoleEvent(event);
      return ctx.Cancelled() ? 0 : 1;
    });
    EXPECT_TRUE(took);
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(run.signalled);
  }
  const SignalledRun quiet =
      RunUntilSignalled({}, [](Context& ctx) { return ctx.Cancelled() ? 1 : 4; });
  EXPECT_EQ(quiet.code, 4);
  EXPECT_FALSE(quiet.signalled);
}

// Through the console itself: the installed handler receives Ctrl+C.
TEST(RunUntilSignalled, ConsoleInterruptReachesTheInstalledHandler) {
  DWORD error = 0;
  const SignalledRun run = RunUntilSignalled({}, [&](Context& ctx) {
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
      error = GetLastError();
      return -1;
    }
    return ctx.SleepFor(10s) ? 1 : 0;
  });
  if (error != 0) {
    GTEST_SKIP() << "no console to send the event through (error " << error
                 << "): Wine gives a program started without a terminal no console";
  }
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(run.signalled);
}

}  // namespace
}  // namespace corvane
