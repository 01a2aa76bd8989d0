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
#include <regex>

#include "../agent/site_fixture.hpp"
#include "support/process.hpp"
#include "wine_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Wine maps the drive Z: onto the Linux root.
std::string WindowsPath(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string JsonText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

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
  ProcessResult Sc(const std::vector<std::string>& args) {
    return RunUnderWine("sc", args, "", 60s);
  }
  std::string Status() { return Agent({"service", "status"}).out; }

  // The Win32 exit code Wine's service manager holds for the service.
  int LastExitCode() {
    const std::string query = Sc({"query", "corvane-agent"}).out;
    std::smatch m;
    if (!std::regex_search(query, m, std::regex(R"(WIN32_EXIT_CODE\s*:\s*(\d+))"))) return -1;
    return std::stoi(m[1]);
  }

  std::string exe_;

 private:
  // Nothing of an earlier, failed run may stay registered in the prefix.
  void RemoveService() {
    (void)Sc({"stop", "corvane-agent"});
    (void)Sc({"delete", "corvane-agent"});
  }
};

TEST_F(WineService, InstallIsRefusedBecauseWineRejectsTheDelayedStartAndNothingStays) {
  Site site;
  const std::string config = site.config();
  WriteTextFile(config, "{}");
  auto unconfigured = Agent({"service", "install", "--config", WindowsPath(config)});
  EXPECT_EQ(unconfigured.exit_code, 1);
  EXPECT_TRUE(unconfigured.err.ends_with("\nrun `corvane-agent configure` first\n"))
      << unconfigured.err;

  WriteTextFile(config, "{\"dispatchCenterId\": \"" + std::string(kSiteKey) +
                            "\", \"sourceId\": \"site-a\", \"destinationUrl\": "
                            "\"ws://127.0.0.1:9/stream\", \"capturesDir\": \"" +
                            JsonText(WindowsPath(site.captures())) + "\"}");
  auto install = Agent({"service", "install", "--config", WindowsPath(config)});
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
                            "/stream\", \"capturesDir\": \"" +
                            JsonText(WindowsPath(site.captures())) + "\", \"spoolDir\": \"" +
                            JsonText(WindowsPath(site.spool())) + "\"}");
  site.AddCall({.stem = "a", .start = 1797300000});

  ASSERT_EQ(Status(), "corvane-agent is not installed\n");
  // Registered with Wine's own tool, since Wine refuses the agent's install
  // (see above); the command line is the one install would register.
  const auto created = Sc(
      {"create", "corvane-agent", "binPath=",
       WindowsPath(std::filesystem::absolute(exe_).string()) + " --config " + WindowsPath(config)});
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
  EXPECT_EQ(LastExitCode(), 0);

  // More stops: each must end with the run's own code, stored before the
  // service reports itself stopped (a late store read as "never started").
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Agent({"service", "start"}).exit_code, 0);
    ASSERT_TRUE(Eventually([&] { return Status() == "corvane-agent is running\n"; }, 30s));
    ASSERT_EQ(Agent({"service", "stop"}).exit_code, 0);
    ASSERT_TRUE(Eventually([&] { return Status() == "corvane-agent is stopped\n"; }, 60s));
    EXPECT_EQ(LastExitCode(), 0);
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

  auto removed = Agent({"service", "uninstall", "--config", WindowsPath(config)});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "corvane-agent removed. The spool and " + WindowsPath(config) + " were left alone.\n");
  EXPECT_TRUE(std::filesystem::exists(config));
  EXPECT_TRUE(Eventually([&] { return Status() == "corvane-agent is not installed\n"; }, 30s));
  auto gone = Agent({"service", "start"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "corvane-agent is not installed\n");
}

}  // namespace
}  // namespace corvane::testing
