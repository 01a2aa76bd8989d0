// corvane-agent.exe end to end under Wine against the Linux dispatch service
// on 127.0.0.1: delivery, the archive after "processed", the quarantine,
// reconnecting with back-off, a clean stop, and the commands that need no
// service (configure with closed input, version, help).
//
// Paths: Wine maps the drive Z: onto the Linux root, so "Z:\tmp\x" names
// /tmp/x; a path in the Linux form ("/tmp/x") also works, since Windows reads
// it as rooted on the current drive, which for a program started from a
// Linux folder is Z:. Both forms are used below.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "../agent/site_fixture.hpp"
#include "wine_support.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The SHA-256 of every audio message the dispatch service recorded.
std::vector<std::string> RecordedAudio(const Site& site) {
  std::vector<std::string> out;
  std::istringstream lines(ReadTextFile(site.record()));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto message = json::parse(line).as_object();
    if (message.at("kind") == "binary") out.emplace_back(message.at("sha256").as_string());
  }
  return out;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

enum class PathForm { kDriveZ, kLinux };

class WineAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("CORVANE_WINDOWS_EXE");
    ASSERT_TRUE(exe != nullptr && fs::exists(exe))
        << "set CORVANE_WINDOWS_EXE to the Windows build's corvane-agent.exe";
    exe_ = exe;
  }

  static std::string Path(const std::string& linux_path, PathForm form) {
    return form == PathForm::kDriveZ ? WinePath(linux_path) : linux_path;
  }

  // Writes the configuration (the file always named through Z:) and starts
  // the agent under Wine.
  void StartAgent(Site& site, const std::string& address, PathForm form) {
    WriteTextFile(site.config(),
                  std::string("{\"dispatchCenterId\": \"") + kSiteKey +
                      "\", \"sourceId\": \"site-a\", \"destinationUrl\": \"" + address +
                      "/stream\", \"capturesDir\": \"" + JsonText(Path(site.captures(), form)) +
                      "\", \"spoolDir\": \"" + JsonText(Path(site.spool(), form)) + "\"}");
    agent_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ProgramOnPath("wine"), exe_, "--config", WinePath(site.config())},
        WineEnv());
  }
  ChildProcess& agent() { return *agent_; }

  // A command of the agent to its end, its output as the bytes it wrote.
  ProcessResult RunAgent(const std::vector<std::string>& args, const std::string& input = "") {
    return RunUnderWine(exe_, args, input, 90s, LineEnds::kAsWritten);
  }

  // Wine turns SIGINT to the program's process into the console's Ctrl+C
  // event, which reaches the handler the agent installed: the same path as
  // Ctrl+C pressed in a Windows console.
  int StopWithCtrlC() {
    agent_->Signal(SIGINT);
    return agent_->Wait(30s);
  }

  std::string exe_;
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(WineAgent, DeliversCallsArchivesProcessedOnesAndStopsCleanlyOnCtrlC) {
  Site site;
  const CallSpec top{.stem = "top", .start = 1797300000, .talkgroup = 101};
  const CallSpec nested{.stem = "2026/12/nested", .start = 1797300060, .talkgroup = -7};
  fs::create_directories(site.captures() + "/2026/12");
  const std::string top_audio = site.AddCall(top);
  const std::string nested_audio = site.AddCall(nested);
  const std::string address = site.StartDispatch({"--ack", "processed"});
  ASSERT_FALSE(address.empty());
  StartAgent(site, address, PathForm::kDriveZ);

  ASSERT_TRUE(agent().WaitForStderr("msg=connected", 60s)) << agent().Stderr();
  ASSERT_TRUE(Eventually([&] { return site.DispatchLines("call ") == 2; }, 30s))
      << site.dispatch().Stdout() << agent().Stderr();
  const auto audio = RecordedAudio(site);
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_TRUE((audio[0] == Sha256Hex(top_audio) && audio[1] == Sha256Hex(nested_audio)) ||
              (audio[1] == Sha256Hex(top_audio) && audio[0] == Sha256Hex(nested_audio)));

  const std::string day = site.spool() + "/archive/" + UtcDayPath(std::chrono::system_clock::now());
  const auto archived = [&] {
    for (const auto& call : {top, nested}) {
      for (const char* ext : {".json", ".wav"}) {
        if (!fs::exists(day + "/" + SafeUIDOf(call) + ext)) return false;
      }
    }
    return fs::is_empty(site.spool() + "/pending") && fs::is_empty(site.spool() + "/sent");
  };
  EXPECT_TRUE(Eventually(archived, 20s)) << agent().Stderr();

  EXPECT_EQ(StopWithCtrlC(), 0) << agent().Stderr();
  EXPECT_EQ(Count(agent().Stderr(), "level=INFO msg=\"shutting down\""), 1) << agent().Stderr();
  EXPECT_TRUE(fs::exists(site.spool() + "/settled.json"));
}

TEST_F(WineAgent, RefusedCallIsSetAsideWithItsReasonUsingLinuxFormPaths) {
  Site site;
  const CallSpec call{.stem = "refused"};
  site.AddCall(call);
  StartAgent(site,
             site.StartDispatch({"--ack", "rejected:BAD_TALKGROUP:unknown talkgroup:not here"}),
             PathForm::kLinux);
  const std::string quarantine = site.spool() + "/quarantine/" + SafeUIDOf(call);
  ASSERT_TRUE(Eventually(
      [&] {
        return fs::exists(quarantine + ".wav") &&
               agent().Stderr().find("msg=\"call set aside\"") != std::string::npos;
      },
      60s))
      << agent().Stderr();
  const auto record = json::parse(ReadTextFile(quarantine + ".error.json")).as_object();
  EXPECT_EQ(record.at("reason").as_string(), "BAD_TALKGROUP");
  EXPECT_EQ(record.at("uid").as_string(), SafeUIDOf(call));
  EXPECT_TRUE(fs::exists(quarantine + ".json"));
  EXPECT_EQ(StopWithCtrlC(), 0) << agent().Stderr();
}

TEST_F(WineAgent, ReconnectsWithBackOffWhileTheServiceIsAwayAndDeliversOnceItIsBack) {
  Site site;
  const std::string listen = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::string address = site.StartDispatch({"--listen", listen});
  ASSERT_FALSE(address.empty());
  StartAgent(site, address, PathForm::kDriveZ);
  ASSERT_TRUE(agent().WaitForStderr("msg=connected", 60s)) << agent().Stderr();

  site.dispatch().Signal(SIGKILL);
  site.dispatch().Wait(5s);
  ASSERT_TRUE(agent().WaitForStderr("retryIn=4s", 30s)) << agent().Stderr();
  // The connection was short, so it is paced first ("connection ended right
  // after the handshake"); the dials then double from the start.
  const std::string log = agent().Stderr();
  const std::string away = log.substr(log.find("level=WARN msg=reconnecting"));
  EXPECT_TRUE(away.starts_with("level=WARN msg=reconnecting err=\"dial " + address +
                               "/stream: dial tcp 127.0.0.1:"))
      << log;
  const auto at = [&](const std::string& text) { return away.find(text); };
  EXPECT_LT(at("retryIn=1s"), at("retryIn=2s")) << log;
  EXPECT_LT(at("retryIn=2s"), at("retryIn=4s")) << log;

  const CallSpec call{.stem = "while-away"};
  site.AddCall(call);
  ASSERT_EQ(site.StartDispatch({"--listen", listen, "--ack", "processed"}), address);
  EXPECT_TRUE(Eventually([&] { return Count(agent().Stderr(), "msg=connected") == 2; }, 60s))
      << agent().Stderr();
  EXPECT_TRUE(Eventually([&] { return site.DispatchLines("call ") == 1; }, 30s))
      << site.dispatch().Stdout() << agent().Stderr();
  EXPECT_EQ(StopWithCtrlC(), 0) << agent().Stderr();
}

// WinHTTP gives up on a receive after 30 s by default, and the client opens
// with 20 s bounds; once upgraded, a connection may stay quiet far longer.
// Wine's WebSocket receive keeps no timeout at all (the connection stays up
// here even when the client leaves WinHTTP's timeouts as they are), so under
// Wine this shows that nothing of the agent's ends a quiet connection, not
// that the client lifts WinHTTP's timeouts.
TEST_F(WineAgent, AQuietConnectionOutlivesWinHttpsTimeouts) {
  Site site;
  StartAgent(site, site.StartDispatch({"--ack", "processed"}), PathForm::kDriveZ);
  ASSERT_TRUE(agent().WaitForStderr("msg=connected", 60s)) << agent().Stderr();
  std::this_thread::sleep_for(32s);
  site.AddCall({.stem = "after-the-quiet"});
  EXPECT_TRUE(Eventually([&] { return site.DispatchLines("call ") == 1; }, 20s))
      << site.dispatch().Stdout() << agent().Stderr();
  EXPECT_EQ(Count(agent().Stderr(), "msg=connected"), 1) << agent().Stderr();
  EXPECT_EQ(Count(agent().Stderr(), "msg=\"connection ended"), 0) << agent().Stderr();
  EXPECT_EQ(StopWithCtrlC(), 0) << agent().Stderr();
}

TEST_F(WineAgent, ASecondAgentOnTheSpoolIsRefusedAndAKillFreesIt) {
  Site site;
  StartAgent(site, "ws://127.0.0.1:9", PathForm::kDriveZ);
  ASSERT_TRUE(agent().WaitForStderr("msg=starting", 60s)) << agent().Stderr();
  const auto before = FilesUnder(site.spool());

  auto second = RunUnderWine(exe_, {"--config", WinePath(site.config())}, "", 60s);
  EXPECT_EQ(second.exit_code, 2) << second.err;
  const std::regex refused(
      "another corvane-agent \\(pid [0-9]+\\) is already running on the spool " +
      std::regex_replace(WinePath(site.spool()), std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)") +
      "; stop it first, or give this one its own spoolDir\n");
  EXPECT_TRUE(std::regex_search(second.err, refused)) << second.err;
  EXPECT_EQ(second.err.find("msg=starting"), std::string::npos) << second.err;
  EXPECT_EQ(FilesUnder(site.spool()), before);

  // Killed, the first agent leaves no lock behind.
  agent().Signal(SIGKILL);
  (void)agent().Wait(30s);
  StartAgent(site, "ws://127.0.0.1:9", PathForm::kDriveZ);
  ASSERT_TRUE(agent().WaitForStderr("msg=starting", 60s)) << agent().Stderr();
  EXPECT_EQ(StopWithCtrlC(), 0) << agent().Stderr();
}

// Wine makes a program's UTF-16 command line from the locale's encoding, so
// under C.UTF-8 these names reach the program whole; read through the ANSI
// code page the Cyrillic ones would arrive as "?" and the file be missed.
TEST_F(WineAgent, ArgumentsOutsideTheAnsiCodePageArriveWhole) {
  Site site;
  TempDir dir;
  const std::string folder = dir / "caf\u00e9-\u0436\u0443\u0440\u043d\u0430\u043b";
  fs::create_directories(folder);
  const std::string config = folder + "/agent.json";
  WriteTextFile(config, std::string("{\"dispatchCenterId\": \"") + kSiteKey +
                            "\", \"sourceId\": \"site-a\", \"destinationUrl\": \"" +
                            site.StartDispatch({}) + "/stream\", \"capturesDir\": \"" +
                            JsonText(WinePath(site.captures())) + "\", \"spoolDir\": \"" +
                            JsonText(WinePath(site.spool())) + "\"}");
  const std::string source = "Z\u00fcrich-\u0436\u03a9";
  EnvOverrides env = WineEnv();
  env["LC_ALL"] = "C.UTF-8";
  agent_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{ProgramOnPath("wine"), exe_, "--config", WinePath(config),
                               "--source-id", source},
      env);
  ASSERT_TRUE(agent().WaitForStderr("msg=connected", 60s)) << agent().Stderr();
  std::istringstream lines(ReadTextFile(site.record()));
  std::string hello;
  ASSERT_TRUE(std::getline(lines, hello)) << agent().Stderr();
  const auto sent = json::parse(json::parse(hello).at("text").as_string()).as_object();
  EXPECT_EQ(sent.at("sourceId").as_string(), source);
  EXPECT_EQ(StopWithCtrlC(), 0) << agent().Stderr();
}

// A console program that has loaded user32 hears of log-off and shutdown
// only through a top-level window; wineboot sends the session's end to
// those and ends each process once its window has answered. Wine makes
// windows only with a display driver, and its desktop takes the driver when
// it starts: in a fresh prefix the desktop has already started without one
// (none can be loaded without a display), so the agent's window is never
// made and the session's end only kills it. The null driver is set and the
// desktop started again before the agent runs.
TEST_F(WineAgent, TheSessionsEndStopsTheRunInOrderBeforeTheProcessIsEnded) {
  ASSERT_EQ(UseTheNullDisplayDriver(), "");
  Site site;
  const CallSpec call{.stem = "before-the-end"};
  site.AddCall(call);
  StartAgent(site, site.StartDispatch({"--ack", "processed"}), PathForm::kDriveZ);
  // A settled call leaves the ledger to write on the way out.
  const std::string archived = site.spool() + "/archive/" +
                               UtcDayPath(std::chrono::system_clock::now()) + "/" +
                               SafeUIDOf(call) + ".json";
  ASSERT_TRUE(Eventually([&] { return fs::exists(archived); }, 60s)) << agent().Stderr();
  const auto ended = RunProcess({ProgramOnPath("wineboot"), "--end-session"}, "", WineEnv(), 60s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(agent().Wait(30s), -1) << "the session ended and the agent did not";
  EXPECT_EQ(Count(agent().Stderr(), "level=INFO msg=\"shutting down\""), 1) << agent().Stderr();
  EXPECT_TRUE(fs::exists(site.spool() + "/settled.json")) << agent().Stderr();
}

// The reason for that window: a console program that imports user32 gets no
// log-off or shutdown event through its console handler. Should user32 ever
// leave the image, the console handler would hear them again.
TEST_F(WineAgent, TheExecutableImportsUser32SoOnlyAWindowHearsTheSessionsEnd) {
  const auto dump = RunProcess({ProgramOnPath("x86_64-w64-mingw32-objdump"), "-p", exe_});
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_NE(dump.out.find("DLL Name: USER32.dll"), std::string::npos);
}

TEST_F(WineAgent, ConfigureWithClosedInputListsTheProblemsAndSavesNothing) {
  TempDir dir;
  const std::string config = dir / "site/agent.json";
  auto result = RunAgent({"configure", "--config", WinePath(config)});
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_EQ(result.err, "3 setting(s) need fixing\n");
  EXPECT_NE(result.out.find("\nThat did not work:\n  API key:       That does not look like a "
                            "API key."),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\n  Auvron endpoint: Must start with ws:// or wss://\n"),
            std::string::npos)
      << result.out;
  EXPECT_FALSE(fs::exists(config));
}

// The texts end in "\n" alone, byte for byte as on Linux: scripts read them.
TEST_F(WineAgent, VersionAndHelpPrintTheirTextsOnStandardOutput) {
  for (const char* form : {"version", "--version"}) {
    SCOPED_TRACE(form);
    auto result = RunAgent({form});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "v0.1.2\n");
    EXPECT_EQ(result.err, "");
  }
  auto help = RunAgent({"help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out,
            "corvane-agent -- uploads recorded radio calls to Auvron.\n"
            "\n"
            "  corvane-agent                    run the agent\n"
            "  corvane-agent configure [--ui]   set up this site\n"
            "  corvane-agent service <action>   install, uninstall, start, stop or status\n"
            "  corvane-agent update [--check]   install the published release\n"
            "  corvane-agent --version\n"
            "\n"
            "Run `corvane-agent <command> --help` for the flags each one takes.\n");
  EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace corvane::testing
