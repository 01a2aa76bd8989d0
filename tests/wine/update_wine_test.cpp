// Self-update of the Windows executable running as a service under Wine's
// service control manager: a release published with the release tool and
// the Windows build's test key (tests/wine/releases), served on 127.0.0.1,
// fetched, test-run and swapped in by the service itself, which then ends
// with 75; the new version confirmed by its first handshake with the local
// dispatch service; releases that fail rolled back, with the rollback's own
// check that runs the previous executable ("corvane-agent.exe.old
// --version") first.
//
// Wine's service manager takes no failure actions: a service that ends with
// a non-zero code stays stopped, where Windows starts it again 15 s later.
// Where Windows would, these tests start it through the service manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "wine_support.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;
using ::testing::HasSubstr;

constexpr int kStopped = 1;
constexpr int kRestartCode = 75;
constexpr char kProbationSetting[] = "CORVANE_PROBATION_SECONDS";
constexpr char kSystemEnvironment[] =
    "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment";

// A copy of the executable built as `version` with the test key.
std::string ReleaseCopy(const std::string& version) {
  return WindowsBuildFile("tests/wine/releases/" + version + "/corvane-agent.exe");
}

std::string ReleaseTool() {
  const char* dir = std::getenv("CORVANE_BIN_DIR");
  return dir == nullptr ? "" : std::string(dir) + "/tools/corvane-release/corvane-release";
}

// Whether the program reads `name` from its environment: the name is in its
// bytes, as narrow or as UTF-16 text.
bool Mentions(const std::string& program, const std::string& name) {
  std::string wide;
  for (char c : name) wide += std::string{c, '\0'};
  const std::string bytes = ReadTextFile(program);
  return bytes.find(name) != std::string::npos || bytes.find(wide) != std::string::npos;
}

// Polls `condition` every quarter second (each poll may start a Wine
// program) until it holds; false on timeout.
bool Within(std::chrono::seconds timeout, const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(250ms);
  }
  return true;
}

// A system environment variable, which Wine gives the programs it starts
// from its server's next start on, services included; removed again at the
// end. Each change restarts the Wine server.
class SystemSetting {
 public:
  SystemSetting(const std::string& name, const std::string& value) : name_(name) {
    const auto set =
        RunUnderWine("reg", {"add", kSystemEnvironment, "/v", name, "/d", value, "/f"}, "", 60s);
    EXPECT_EQ(set.exit_code, 0) << set.out << set.err;
    RestartWineServer();
  }
  ~SystemSetting() { Remove(); }
  SystemSetting(const SystemSetting&) = delete;
  SystemSetting& operator=(const SystemSetting&) = delete;
  void Remove() {
    if (name_.empty()) return;
    (void)RunUnderWine("reg", {"delete", kSystemEnvironment, "/v", name_, "/f"}, "", 60s);
    RestartWineServer();
    name_.clear();
  }

 private:
  std::string name_;
};

// An installation: the program folder the service runs from, the site's
// folder with the configuration and the service's log, the local dispatch
// service on a fixed loopback port and the release server.
class WineUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* version : {"v0.1.2", "v0.1.3"}) {
      ASSERT_TRUE(fs::exists(ReleaseCopy(version)))
          << "set CORVANE_WINDOWS_EXE to a Windows build's corvane-agent.exe; its tree has no "
          << ReleaseCopy(version);
    }
    ASSERT_TRUE(fs::exists(ReleaseTool())) << "set CORVANE_BIN_DIR to the default build";
    RemoveService();
    fs::create_directories(dir_ / "program");
    fs::create_directories(dir_ / "site");
    fs::create_directories(dir_ / "captures");
    fs::create_directories(dir_ / "releases");
    fs::copy_file(ReleaseCopy("v0.1.2"), exe());
    port_ = FreeLoopbackPort();
    releases_ = std::make_unique<ReleaseServer>(dir_ / "releases");
    WriteTextFile(config(), std::string("{\"dispatchCenterId\": \"0d2f6a4e-8b1c-4f3a-9e7d-") +
                                "5c6b4a3f2e1d\", \"sourceId\": \"site-a\", \"destinationUrl\": " +
                                "\"ws://127.0.0.1:" + std::to_string(port_) +
                                "/stream\", \"capturesDir\": \"" +
                                JsonText(WinePath(dir_ / "captures")) + "\", \"spoolDir\": \"" +
                                JsonText(WinePath(spool())) + "\", \"updateBaseUrl\": \"" +
                                releases_->url + "\"}");
  }
  void TearDown() override { RemoveService(); }

  std::string exe() const { return dir_ / "program/corvane-agent.exe"; }
  std::string config() const { return dir_ / "site/config.json"; }
  std::string spool() const { return dir_ / "spool"; }
  std::string record() const { return dir_ / "program/update-state.json"; }
  std::string Log() const {
    const std::string path = dir_ / "site/corvane-agent.log";
    return fs::exists(path) ? ReadTextFile(path) : "";
  }
  std::vector<std::string> ProgramFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "program")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("corvane-agent")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A release of the Windows copy alone: these tests update Windows agents,
  // and no Linux build carries the Windows tree's test key. A tool that asks
  // for Linux unless told otherwise is told so.
  AssertionResult Publish(const std::string& version) {
    const auto keys = WindowsBuildFile("tests/wine/releases/release-test-key");
    std::vector<std::string> argv{ReleaseTool(),   "publish",
                                  "--key",         keys + ".pem",
                                  "--version",     version,
                                  "--out",         dir_ / "releases",
                                  "--released-at", "2026-12-01T10:00:00Z",
                                  "--public-key",  TrimmedFile(keys + ".pub")};
    if (RunProcess({ReleaseTool()}).err.find("--no-linux") != std::string::npos) {
      argv.push_back("--no-linux");
    }
    argv.push_back("windows/amd64=" + ReleaseCopy(version));
    const auto published = RunProcess(argv);
    if (published.exit_code == 0) return AssertionSuccess();
    return AssertionFailure() << "publishing: " << published.out << published.err;
  }
  static std::string TrimmedFile(const std::string& path) {
    std::string text = ReadTextFile(path);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
  }

  // The local dispatch service on the installation's port, started afresh.
  AssertionResult StartDispatch(const std::vector<std::string>& flags = {}) {
    dispatch_.reset();
    std::vector<std::string> argv{DispatchSimPath(), "--listen",
                                  "127.0.0.1:" + std::to_string(port_), "--record",
                                  dir_ / "record.jsonl"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    dispatch_ = std::make_unique<ChildProcess>(argv);
    if (dispatch_->WaitForStdout("listening on", 10s)) return AssertionSuccess();
    return AssertionFailure() << "dispatch-sim: " << dispatch_->Stderr();
  }
  // Whether the dispatch service has received a hello from `version`.
  bool HelloFrom(const std::string& version) const {
    const std::string path = dir_ / "record.jsonl";
    if (!fs::exists(path)) return false;
    std::istringstream lines(ReadTextFile(path));
    for (std::string line; std::getline(lines, line);) {
      boost::system::error_code ec;
      const auto message = json::parse(line, ec);
      if (ec || !message.is_object() || message.at("kind") != "text") continue;
      const auto text = json::parse(message.at("text").as_string(), ec);
      if (ec || !text.is_object()) continue;
      const auto& hello = text.as_object();
      if (hello.contains("type") && hello.at("type") == "hello" && hello.contains("agentVersion") &&
          hello.at("agentVersion") == json::value(version)) {
        return true;
      }
    }
    return false;
  }

  AssertionResult Register() {
    const auto created = RegisterService(exe(), config());
    if (created.exit_code == 0) return AssertionSuccess();
    return AssertionFailure() << "sc create: " << created.out << created.err;
  }
  // `service start` of the installed program: the service manager starts
  // the file now in place. It returns once the program has reached the
  // service manager, so a stop seen after it is this run's.
  AssertionResult StartService() {
    const auto started = RunUnderWine(exe(), {"service", "start"}, "", 60s);
    if (started.exit_code == 0) return AssertionSuccess();
    return AssertionFailure() << "service start: " << started.err << Log();
  }
  bool StoppedWith(int code, std::chrono::seconds timeout) {
    return Within(timeout, [&] {
      const auto state = QueryService();
      return state.state == kStopped && state.exit_code == code;
    });
  }
  void StopService() {
    ASSERT_EQ(RunUnderWine(exe(), {"service", "stop"}, "", 60s).exit_code, 0);
    EXPECT_TRUE(StoppedWith(0, 60s)) << Log();
  }

  // v0.1.3 installed over v0.1.2 by the update command, the service stopped.
  AssertionResult InstallWithTheCommand() {
    const auto update = RunUnderWine(exe(), {"update", "--config", WinePath(config())}, "", 120s);
    if (update.exit_code == 0 &&
        update.out ==
            "running v0.1.2, published v0.1.3 (2026-12-01T10:00:00Z)\ninstalled v0.1.3\n") {
      return AssertionSuccess();
    }
    return AssertionFailure() << "update: " << update.exit_code << "\n" << update.out << update.err;
  }

  // After a rollback: the previous file under the name, the failing one set
  // aside, no ".old".
  void ExpectRolledBack() {
    EXPECT_EQ(ProgramFiles(),
              (std::vector<std::string>{"corvane-agent.exe", "corvane-agent.exe.rejected"}));
    EXPECT_EQ(ReadTextFile(exe()), ReadTextFile(ReleaseCopy("v0.1.2")));
    EXPECT_EQ(ReadTextFile(exe() + ".rejected"), ReadTextFile(ReleaseCopy("v0.1.3")));
    EXPECT_THAT(Log(), HasSubstr("reason=\"rolled back to v0.1.2\""));
  }
  // The restored version started by the service manager reaches the
  // dispatch service and lets the record go.
  void ExpectThePreviousVersionRunsAgain() {
    ASSERT_TRUE(StartService());
    EXPECT_TRUE(Within(60s, [&] { return HelloFrom("v0.1.2"); })) << Log();
    EXPECT_TRUE(Within(30s, [&] { return !fs::exists(record()); })) << Log();
    EXPECT_THAT(Log(), HasSubstr("msg=\"running the previous version after a rolled back "
                                 "update\" version=v0.1.2 rejected=v0.1.3"));
    StopService();
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ReleaseServer> releases_;
  std::unique_ptr<ChildProcess> dispatch_;
};

TEST_F(WineUpdate, TheServiceInstallsAPublishedReleaseAndItsNextStartConfirmsIt) {
  ASSERT_TRUE(Publish("v0.1.3"));
  ASSERT_TRUE(StartDispatch());
  ASSERT_TRUE(Register());
  ASSERT_TRUE(StartService());
  // v0.1.2 connects, finds v0.1.3, proves and swaps it in, and ends with 75
  // for the service manager.
  ASSERT_TRUE(StoppedWith(kRestartCode, 120s)) << Log();
  EXPECT_TRUE(HelloFrom("v0.1.2"));
  EXPECT_THAT(Log(), HasSubstr("msg=\"update installed, restarting\" from=v0.1.2 to=v0.1.3"));
  EXPECT_THAT(Log(), HasSubstr("msg=\"stopping so the service manager can start the new "
                               "binary\" reason=\"updated to v0.1.3\""));
  EXPECT_EQ(ProgramFiles(),
            (std::vector<std::string>{"corvane-agent.exe", "corvane-agent.exe.old"}));
  EXPECT_EQ(ReadTextFile(exe()), ReadTextFile(ReleaseCopy("v0.1.3")));
  EXPECT_THAT(ReadTextFile(record()), HasSubstr("\"startsWithoutAHandshake\": 0"));

  // The restart Windows makes 15 s later.
  ASSERT_TRUE(StartService());
  EXPECT_TRUE(Within(60s, [&] { return HelloFrom("v0.1.3"); })) << Log();
  EXPECT_TRUE(Within(30s, [&] { return !fs::exists(record()); })) << Log();
  EXPECT_THAT(Log(), HasSubstr("msg=\"update confirmed working\" version=v0.1.3 "
                               "replaced=v0.1.2"));
  EXPECT_EQ(ProgramFiles(), std::vector<std::string>{"corvane-agent.exe"});
  StopService();
}

// The two copies differ only in their version, so what makes the new one
// end at every start is the site's: a folder where the spool's lock file
// should be. Each start is counted before the spool is opened and, under
// the service manager, ends with 2; the fourth rolls back and ends with 75.
// The site is put right after that.
TEST_F(WineUpdate, AReleaseThatEndsAtEveryStartIsRolledBackAtItsFourthStart) {
  ASSERT_TRUE(Publish("v0.1.3"));
  ASSERT_TRUE(StartDispatch());
  ASSERT_TRUE(Register());
  ASSERT_TRUE(InstallWithTheCommand());
  fs::create_directories(spool() + "/agent.lock");
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(StoppedWith(2, 60s)) << Log();
    EXPECT_THAT(ReadTextFile(record()),
                HasSubstr("\"startsWithoutAHandshake\": " + std::to_string(start)));
  }
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(StoppedWith(kRestartCode, 60s)) << Log();
  ExpectRolledBack();

  fs::remove(spool() + "/agent.lock");
  ExpectThePreviousVersionRunsAgain();
  EXPECT_FALSE(HelloFrom("v0.1.3"));
}

// A release that runs but never completes a handshake: the dispatch service
// reads its hello and never answers. Its probation ends by time, shortened
// here through the system environment, which Wine's service manager gives
// its services from its own start (Wine keeps no per-service environment).
// The run ends once the handshake in progress gives up (30 s), as a stop
// does.
TEST_F(WineUpdate, AReleaseThatNeverConnectsIsRolledBackWhenItsProbationTimeIsUp) {
  if (!Mentions(ReleaseCopy("v0.1.3"), kProbationSetting)) {
    GTEST_SKIP() << "this build does not read " << kProbationSetting
                 << ": probation has no time bound to shorten yet";
  }
  ASSERT_TRUE(Publish("v0.1.3"));
  ASSERT_TRUE(StartDispatch({"--silent"}));
  ASSERT_TRUE(Register());
  ASSERT_TRUE(InstallWithTheCommand());
  SystemSetting probation(kProbationSetting, "3");
  ASSERT_TRUE(StartService());
  const bool rolled_back = StoppedWith(kRestartCode, 90s);
  probation.Remove();
  ASSERT_TRUE(rolled_back) << Log();
  EXPECT_TRUE(HelloFrom("v0.1.3"));
  ExpectRolledBack();

  ASSERT_TRUE(StartDispatch());
  ExpectThePreviousVersionRunsAgain();
}

}  // namespace
}  // namespace corvane::testing
