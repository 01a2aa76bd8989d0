/*
 * Checks that cancelling reaches callbacks, children and both kinds of sleep, and that it does not
 * travel upwards. The sleep tests use a real event loop or a second thread, with waits of an hour
 * that only a cancellation can end in time.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/context_wait.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelIsIdempotentAndReachesChildrenAndCallbacksOnce) {
  Context parent;
  Context child(parent);
  int calls = 0;
  child.OnCancel([&] { ++calls; });
  // Adds 100 so that a removed callback that still ran would be plain in the total.
  const auto removed = child.OnCancel([&] { calls += 100; });
  child.RemoveOnCancel(removed);
  parent.Cancel();
  parent.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_EQ(calls, 1);
  // Registering after the fact runs at once.
  child.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, ChildCancelLeavesParentAlone) {
  Context parent;
  Context child(parent);
  child.Cancel();
  EXPECT_FALSE(parent.Cancelled());
}

TEST(Context, CancelFromAnotherThreadEndsAnEventLoopSleep) {
  boost::asio::io_context io;
  Context ctx;
  // Stays empty unless the coroutine finishes, which tells an unfinished wait from one that
  // returned false.
  std::optional<bool> slept;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { slept = co_await SleepOrStop(ctx, 1h); },
      boost::asio::detached);
  std::thread canceller([&] {
    // Gives the loop time to start waiting, so the cancel most likely meets a pending timer.
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  io.run();
  canceller.join();
  ASSERT_TRUE(slept.has_value());
  EXPECT_FALSE(*slept);
}

TEST(Context, SleepOrStopReportsAFullWait) {
  boost::asio::io_context io;
  Context ctx;
  std::optional<bool> slept;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { slept = co_await SleepOrStop(ctx, 1ms); },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(slept, std::optional<bool>(true));
}

TEST(Context, ThreadSleepEndsOnCancel) {
  Context ctx;
  // The cancel may land before or during the sleep; both must give false.
  std::thread canceller([&] { ctx.Cancel(); });
  EXPECT_FALSE(ctx.SleepFor(1h));
  canceller.join();
}

}  // namespace
}  // namespace corvane
