// The Windows executable as a service under Wine's service control manager:
// the service command's actions, the agent delivering calls while it runs as
// a service, and a stop that ends it with exit code 0. Run by
// scripts/test-windows, which exports the Wine prefix and
// CORVANE_WINDOWS_EXE. The shared Wine support keeps the Wine server up for
// the run, which services need under Wine: without it Wine ends its service
// manager, and every service with it, once the last ordinary program of the
// prefix has exited (the service's exit code then reads 1077, never
// started). Windows keeps services running.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../agent/site_fixture.hpp"
#include "support/process.hpp"
#include "wine_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

class WineService : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("CORVANE_WINDOWS_EXE");
    if (exe == nullptr || !std::filesystem::exists(exe)) {
      GTEST_SKIP() << "CORVANE_WINDOWS_EXE names no built corvane-agent.exe";
    }
    exe_ = exe;
    RemoveService();
  }
  void TearDown() override {
    if (!exe_.empty()) RemoveService();
  }

  ProcessResult Agent(const std::vector<std::string>& args) {
    return RunUnderWine(exe_, args, "", 60s);
  }
  std::string Status() { return Agent({"service", "status"}).out; }

  std::string exe_;
};

TEST_F(WineService, InstallIsRefusedBecauseWineRejectsTheDelayedStartAndNothingStays) {
  Site site;
  const std::string config = site.config();
  WriteTextFile(config, "{}");
  auto unconfigured = Agent({"service", "install", "--config", WinePath(config)});
  EXPECT_EQ(unconfigured.exit_code, 1);
  EXPECT_TRUE(unconfigured.err.ends_with("\nrun `corvane-agent configure` first\n"))
      << unconfigured.err;

  WriteTextFile(config, "{\"dispatchCenterId\": \"" + std::string(kSiteKey) +
                            "\", \"sourceId\": \"site-a\", \"destinationUrl\": "
                            "\"ws://127.0.0.1:9/stream\", \"capturesDir\": \"" +
                            JsonText(WinePath(site.captures())) + "\"}");
  auto install = Agent({"service", "install", "--config", WinePath(config)});
  // Windows takes the delayed automatic start; Wine 8 answers "Invalid level",
  // so the new service is deleted again, as after any failure of that step.
  EXPECT_EQ(install.exit_code, 1) << install.out;
  EXPECT_EQ(install.err, "creating the service: Invalid level\n");
  EXPECT_EQ(Status(), "corvane-agent is not installed\n");
}

TEST_F(WineService, RegisteredServiceDeliversCallsAndStopsWithExitCodeZero) {
  Site site;
  const std::string address = site.StartDispatch({});
  ASSERT_FALSE(address.empty());
  const std::string config = site.config();
  WriteTextFile(config, "{\"dispatchCenterId\": \"" + std::string(kSiteKey) +
                            "\", \"sourceId\": \"site-a\", \"destinationUrl\": \"" + address +
                            "/stream\", \"capturesDir\": \"" + JsonText(WinePath(site.captures())) +
                            "\", \"spoolDir\": \"" + JsonText(WinePath(site.spool())) + "\"}");
  site.AddCall({.stem = "a", .start = 1797300000});

  ASSERT_EQ(Status(), "corvane-agent is not installed\n");
  // Registered with Wine's own tool, since Wine refuses the agent's install
  // (see above); the command line is the one install would register.
  const auto created = RegisterService(exe_, config);
  ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
  EXPECT_EQ(Status(), "corvane-agent is stopped\n");

  auto start = Agent({"service", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "");
  EXPECT_TRUE(Eventually([&] { return Status() == "corvane-agent is running\n"; }, 30s));
  EXPECT_TRUE(Eventually([&] { return site.DispatchLines("call ") == 1; }, 60s))
      << site.dispatch().Stdout();

  // A second start is refused with the system's own message.
  auto again = Agent({"service", "start"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_FALSE(again.err.empty());
  EXPECT_FALSE(again.err.starts_with("cannot reach")) << again.err;

  auto stop = Agent({"service", "stop"});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  ASSERT_TRUE(Eventually([&] { return Status() == "corvane-agent is stopped\n"; }, 60s));
  EXPECT_EQ(ServiceExitCode(), 0);

  // More stops: each must end with the run's own code, stored before the
  // service reports itself stopped (a late store read as "never started").
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Agent({"service", "start"}).exit_code, 0);
    ASSERT_TRUE(Eventually([&] { return Status() == "corvane-agent is running\n"; }, 30s));
    ASSERT_EQ(Agent({"service", "stop"}).exit_code, 0);
    ASSERT_TRUE(Eventually([&] { return Status() == "corvane-agent is stopped\n"; }, 60s));
    EXPECT_EQ(ServiceExitCode(), 0);
  }

  // Under the service manager nothing keeps standard error: the log file
  // beside the configuration does.
  const std::string log =
      ReadTextFile(std::filesystem::path(site.config()).parent_path() / "corvane-agent.log");
  EXPECT_NE(log.find("level=INFO"), std::string::npos) << log;
  EXPECT_EQ(log.find("could not start under the service manager"), std::string::npos) << log;

  auto stopped = Agent({"service", "stop"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_FALSE(stopped.err.empty());

  auto removed = Agent({"service", "uninstall", "--config", WinePath(config)});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "corvane-agent removed. The spool and " + WinePath(config) + " were left alone.\n");
  EXPECT_TRUE(std::filesystem::exists(config));
  EXPECT_TRUE(Eventually([&] { return Status() == "corvane-agent is not installed\n"; }, 30s));
  auto gone = Agent({"service", "start"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "corvane-agent is not installed\n");
}

}  // namespace
}  // namespace corvane::testing
