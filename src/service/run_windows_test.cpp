#include <gtest/gtest.h>

#include "service/run.hpp"

namespace corvane::service {
namespace {

TEST(StartedByServiceControlManager, OnlyServicesExeInSessionZeroCountsOnWindows) {
  struct Case {
    std::string image;
    std::uint32_t session;
    bool under_wine;
    bool want;
  };
  const Case cases[] = {
      {"services.exe", 0, false, true},
      {"SERVICES.EXE", 0, false, true},
      // A program of that name in a user's session is not the service manager.
      {"services.exe", 1, false, false},
      {"cmd.exe", 0, false, false},
      {"services.exe.bak", 0, false, false},
      // Wine runs every process, its services.exe included, in session 1.
      {"services.exe", 1, true, true},
      {"explorer.exe", 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image + " session " + std::to_string(c.session));
    EXPECT_EQ(StartedByServiceControlManager(c.image, c.session, c.under_wine), c.want);
  }
}

// Windows refuses the dispatcher to such a process; Wine at times lets it
// return at once without starting the service, which must fail all the same.
TEST(RunAsService, FailsWhenTheServiceManagerDidNotStartTheProcess) {
  bool ran = false;
  auto code = RunAsService([&](Context&) {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(code);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(code.error().text().starts_with("StartServiceCtrlDispatcher: "))
      << code.error().text();
  EXPECT_FALSE(IsSystemService());
}

}  // namespace
}  // namespace corvane::service
