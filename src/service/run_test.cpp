/*
 * Drives the POSIX side of running as a service by sending a real SIGTERM to the test process: a
 * stop request must turn the body's 75 into 0, while an undisturbed body keeps its own code. The
 * systemd decision is tested through its pure function, so the test's own environment and parent
 * do not matter.
 */
#include "service/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace corvane::service {
namespace {

using namespace std::chrono_literals;

TEST(RunAsService, AStopRequestEndsWithZeroWhateverTheBodyReturns) {
  bool cancelled = false;
  auto code = RunAsService([&](Context& ctx) {
    ::kill(::getpid(), SIGTERM);
    cancelled = !ctx.SleepFor(30s);
    return 75;
  });
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(*code, 0);
}

TEST(RunAsService, ABodyEndingByItselfEndsWithItsOwnCode) {
  for (int want : {0, 2, 75}) {
    // A run that began already cancelled, say by the SIGTERM of the test before, would show here
    // as -1.
    auto code = RunAsService([&](Context& ctx) { return ctx.Cancelled() ? -1 : want; });
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, want);
  }
}

TEST(IsSystemService, OnlyASystemUnitStartedBySystemdCounts) {
  struct Case {
    const char* invocation_id;
    pid_t parent;
    bool want;
  };
  const Case cases[] = {
      {"6f1f0c1e2b8d4a3c9e5f7a1b2c3d4e5f", 1, true},
      {nullptr, 1, false},  // started by hand from an init-less container
      {"", 1, false},
      {"6f1f0c1e2b8d4a3c9e5f7a1b2c3d4e5f", 4242, false},  // a child of the service, or a shell
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    EXPECT_EQ(StartedBySystemd(c.invocation_id, c.parent), c.want);
  }
  EXPECT_FALSE(LaunchedByDoubleClick());
}

}  // namespace
}  // namespace corvane::service
