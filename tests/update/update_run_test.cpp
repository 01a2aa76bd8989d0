// Self-update end to end: copies of the agent executable installed in a
// temporary folder, a release server serving what the release tool
// published, and the local dispatch service on loopback. The agent's update check runs 1.5 s after
// start in these copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <thread>

#include "release_fixture.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives real agent processes through install, probation, confirmation and rollback, and judges
// them by exit codes, log lines and the files left in the installation folder. An Installation
// owns that folder; a test configures it, publishes a release and starts the agent or its update
// command there. State passes from one process to the next through the executable, its ".old" or
// ".rejected" neighbour and update-state.json, so the order of starts within a test matters. Exit
// code 75 asks for a restart, 0 is an ordinary stop, and 2 is a start refused over its
// configuration or spool lock.
constexpr char kUnreachable[] = "ws://127.0.0.1:9";

// An installed agent: its executable, configuration, captures and spool.
class Installation {
 public:
  // The copy keeps the permissions of its source, so it can be started as it is. The captures
  // folder is made here, but the spool folder is not: a test that needs it before the first agent
  // start has to create it.
  explicit Installation(const std::string& version) {
    fs::copy_file(AgentCopyPath(version), exe());
    fs::create_directories(dir_ / "captures");
  }
  std::string exe() const { return dir_ / "corvane-agent"; }
  std::string config() const { return dir_ / "config.json"; }
  std::string record() const { return dir_ / "update-state.json"; }
  // Lists regular files whose names begin with "corvane-agent", so the configuration, the record
  // and the folders stay out. A staged "corvane-agent.new..." file would show up, which makes a
  // comparison with the exact list also a check that an install cleaned up. Sorting is needed
  // because a directory is read in no particular order.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.is_regular_file() &&
          entry.path().filename().string().starts_with("corvane-agent")) {
        names.push_back(entry.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Overwrites the whole configuration, so a test can switch service or release server between two
  // starts. `extra` is pasted in just before the closing brace and must therefore begin with a
  // comma, as in ", \"autoUpdate\": false". Without that setting the agent's own update check is
  // on.
  void Configure(const std::string& dispatch, const std::string& releases,
                 const std::string& extra = "") {
    WriteTextFile(config(), std::string("{\"dispatchCenterId\": \"0d2f6a4e-8b1c-4f3a-9e7d-") +
                                "5c6b4a3f2e1d\", \"sourceId\": \"site-a\", \"destinationUrl\": \"" +
                                dispatch + "/stream\", \"capturesDir\": \"" + (dir_ / "captures") +
                                "\", \"spoolDir\": \"" + (dir_ / "spool") +
                                "\", \"updateBaseUrl\": \"" + releases + "\"" + extra + "}");
  }
  std::unique_ptr<ChildProcess> Start(EnvOverrides env = {}) const {
    env.emplace("TZ", "UTC");
    return std::make_unique<ChildProcess>(std::vector<std::string>{exe(), "--config", config()},
                                          env);
  }
  // Returns while the command is still running, which lets a test overlap it with a second command
  // or an agent. `Update` below runs the same command to its end and hands back its output and
  // exit code.
  std::unique_ptr<ChildProcess> StartUpdate() const {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{exe(), "update", "--config", config()});
  }
  std::string spool() const { return dir_ / "spool"; }
  ProcessResult Update(const std::vector<std::string>& flags) const {
    std::vector<std::string> argv{exe(), "update", "--config", config()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return RunProcess(argv);
  }

 private:
  TempDir dir_;
};

// The local dispatch service; its address, or empty when it did not start.
std::string StartDispatch(std::unique_ptr<ChildProcess>& sim, const TempDir& dir) {
  // Port 0 lets the system pick a free port, so the real address is known only from what the
  // service prints. The process is handed to the caller's pointer, and its record goes into `dir`,
  // so both have to outlive the agents that connect.
  sim = std::make_unique<ChildProcess>(std::vector<std::string>{
      DispatchSimPath(), "--listen", "127.0.0.1:0", "--record", dir / "record.jsonl"});
  if (!sim->WaitForStdout("\n", 10s)) return "";
  std::string first = sim->Stdout();
  first = first.substr(0, first.find('\n'));
  return first.substr(first.rfind(' ') + 1);
}

TEST(SelfUpdateRun, TheWatcherInstallsAReleaseAndTheFourthStartWithoutAHandshakeRollsItBack) {
  // Guards the tests that publish with the release tool; those that call `Publish` on the server
  // directly run without it.
  if (!HaveWindowsStandIns()) GTEST_SKIP() << kNoWindowsStandIns;
  ReleaseServer releases;
  const std::string new_binary = ReadTextFile(AgentCopyPath("v0.1.3"));
  const std::string old_binary = ReadTextFile(AgentCopyPath("v0.1.2"));
  releases.PublishWithTool("v0.1.3");
  TempDir scratch;
  std::unique_ptr<ChildProcess> sim;
  const std::string dispatch = StartDispatch(sim, scratch);
  ASSERT_FALSE(dispatch.empty());
  Installation site("v0.1.2");
  site.Configure(dispatch, releases.url());

  // No signal is sent to this agent. It has to find the release, install it and end by itself with
  // 75, all within the 30 s.
  auto agent = site.Start();
  ASSERT_EQ(agent->Wait(30s), 75) << agent->Stderr();
  const std::string log = agent->Stderr();
  // The position is kept because order matters: "shutting down" is searched from here on, which
  // proves that the restart request led to an orderly shutdown and not the other way round.
  const auto stopping = log.find(
      "msg=\"stopping so the service manager can start the new binary\" reason=\"updated to "
      "v0.1.3\"");
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"update installed, restarting\" from=v0.1.2 to=v0.1.3"),
            std::string::npos);
  EXPECT_NE(log.find("msg=\"shutting down\"", stopping), std::string::npos) << log;
  EXPECT_EQ(site.Files(), (std::vector<std::string>{"corvane-agent", "corvane-agent.old"}));
  EXPECT_EQ(ReadTextFile(site.exe()), new_binary);
  // The install itself is not a start. The count begins at 0, and the first start of the new
  // version makes it 1.
  EXPECT_THAT(ReadTextFile(site.record()), HasSubstr("\"startsWithoutAHandshake\": 0"));

  // The new version never reaches the service: three starts are counted...
  fs::remove(releases.root() + "/VERSION");
  // With VERSION gone from the server and the dispatch address unreachable, these starts can
  // neither find another release nor confirm this one, so the start count is the one thing that
  // changes between them.
  site.Configure(kUnreachable, releases.url());
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    auto run = site.Start();
    // Waiting for this line before the signal makes sure the agent is past its start-up work, so
    // that SIGTERM meets a running agent and yields exit code 0. Even starts that end this cleanly
    // count, since what confirms a version is a handshake.
    ASSERT_TRUE(run->WaitForStderr("msg=starting", 20s)) << run->Stderr();
    EXPECT_THAT(run->Stderr(), HasSubstr("msg=\"running a new version that has not connected "
                                         "yet\" version=v0.1.3 start=" +
                                         std::to_string(start) + " of=3\n"));
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(20s), 0);
  }
  // ...and the fourth puts the previous executable back.
  auto fourth = site.Start();
  // The limit is three unconfirmed starts, so start 4 rolls back instead of running. It ends with
  // 75 again, this time so that the service manager starts the restored executable.
  ASSERT_EQ(fourth->Wait(20s), 75);
  EXPECT_THAT(fourth->Stderr(),
              HasSubstr("level=ERROR msg=\"this version has started repeatedly without "
                        "connecting; rolling back\" version=v0.1.3 returningTo=v0.1.2 starts=4"));
  EXPECT_THAT(fourth->Stderr(), HasSubstr("reason=\"rolled back to v0.1.2\""));
  // The rollback is decided before the agent begins its work, so the failing version does not get
  // as far as its "starting" line a fourth time.
  EXPECT_THAT(fourth->Stderr(), Not(HasSubstr("msg=starting")));
  // The ".old" file has gone back under the executable's name, and the failed version is kept as
  // ".rejected". That kept file is what later stops the same release from being installed again.
  EXPECT_EQ(site.Files(), (std::vector<std::string>{"corvane-agent", "corvane-agent.rejected"}));
  EXPECT_EQ(ReadTextFile(site.exe()), old_binary);

  // The previous version starts and lets the record go.
  auto previous = site.Start();
  ASSERT_TRUE(previous->WaitForStderr("msg=starting", 20s));
  EXPECT_THAT(previous->Stderr(), HasSubstr("msg=\"running the previous version after a rolled "
                                            "back update\" version=v0.1.2 rejected=v0.1.3"));
  // Checked right after the "starting" line without polling, so the record has to be gone by the
  // time that line is written.
  EXPECT_FALSE(fs::exists(site.record()));
  previous->Signal(SIGTERM);
  EXPECT_EQ(previous->Wait(20s), 0);
}

TEST(SelfUpdateRun, TheUpdateCommandInstallsAndAHandshakeConfirms) {
  if (!HaveWindowsStandIns()) GTEST_SKIP() << kNoWindowsStandIns;
  ReleaseServer releases;
  releases.PublishWithTool("v0.1.3");
  Installation site("v0.1.2");
  // "autoUpdate" does not hold the command back.
  site.Configure(kUnreachable, releases.url() + "/", ", \"autoUpdate\": false");

  // `--check` prints both versions and changes nothing: the folder still holds the executable
  // alone afterwards.
  const auto check = site.Update({"--check"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, "running v0.1.2, published v0.1.3 (2026-12-01T10:00:00Z)\n");
  EXPECT_EQ(site.Files(), std::vector<std::string>{"corvane-agent"});

  const auto install = site.Update({});
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out,
            "running v0.1.2, published v0.1.3 (2026-12-01T10:00:00Z)\ninstalled v0.1.3\n");
  EXPECT_EQ(install.err, "");
  EXPECT_EQ(site.Files(), (std::vector<std::string>{"corvane-agent", "corvane-agent.old"}));

  // The path is the same but the program behind it is now v0.1.3, so the command reports itself as
  // the running version and finds nothing to do. That still counts as success.
  const auto again = site.Update({});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "running v0.1.3, published v0.1.3 (2026-12-01T10:00:00Z)\nalready up to date\n");

  // Up to here no agent has connected, so v0.1.3 is still on probation with v0.1.2 beside it.
  // Starting the dispatch service now is what makes a handshake possible.
  TempDir scratch;
  std::unique_ptr<ChildProcess> sim;
  const std::string dispatch = StartDispatch(sim, scratch);
  ASSERT_FALSE(dispatch.empty());
  // Automatic updates stay switched off on purpose: probation has to end for a version installed
  // by hand as well, so confirming must not depend on the update check.
  site.Configure(dispatch, releases.url(), ", \"autoUpdate\": false");
  auto agent = site.Start();
  ASSERT_TRUE(
      agent->WaitForStderr("msg=\"update confirmed working\" version=v0.1.3 "
                           "replaced=v0.1.2",
                           20s))
      << agent->Stderr();
  EXPECT_THAT(agent->Stderr(), HasSubstr("msg=\"self-update is switched off for this site\""));
  // The line comes before ".old" and the record are removed: wait for both.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Leaves the loop once the record is gone and one executable is left, or at the deadline. The
  // loop itself fails nothing; the two expectations after it report which of the files stayed
  // behind.
  while ((fs::exists(site.record()) || site.Files().size() != 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(site.Files(), std::vector<std::string>{"corvane-agent"});
  EXPECT_FALSE(fs::exists(site.record()));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
}

TEST(SelfUpdateRun, ABuildWithoutAKeyNeitherChecksNorInstalls) {
  TempDir dir;
  // The configuration file does not exist, yet the error is about the key. The command therefore
  // looks at the key before it needs the configuration.
  const auto update = RunProcess({AgentPath(), "update", "--config", dir / "missing.json"});
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_EQ(update.out, "");
  EXPECT_EQ(update.err, "self-update is off: this build carries no signing key\n");

  WriteTextFile(dir / "config.json",
                std::string("{\"dispatchCenterId\": \"0d2f6a4e-8b1c-4f3a-9e7d-5c6b4a3f2e1d\", "
                            "\"sourceId\": \"site-a\", \"destinationUrl\": \"") +
                    kUnreachable + "/stream\", \"capturesDir\": \"" + dir.path() +
                    "\", \"spoolDir\": \"" + (dir / "spool") + "\"}");
  // Lacking self-update is not a reason to refuse service: the agent logs why it is unavailable,
  // keeps running and ends with 0 on SIGTERM.
  ChildProcess agent({AgentPath(), "--config", dir / "config.json"});
  ASSERT_TRUE(agent.WaitForStderr("msg=\"self-update is not available\"", 20s)) << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("reason=\"self-update is off: this build carries no "
                                        "signing key\""));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
}

TEST(SelfUpdateRun, WithoutAConfigurationTheCommandUsesTheBuildsReleaseLocation) {
  TempDir dir;
  fs::copy_file(AgentCopyPath("v0.1.2"), dir / "corvane-agent");
  const auto update = RunProcess({dir / "corvane-agent", "update", "--config", dir / "none.json"});
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_EQ(update.out, "");
  // With no configuration to name a release server, the address comes from the executable itself.
  // Only the beginning is compared, as the rest of the message is the network error.
  EXPECT_THAT(update.err, ::testing::StartsWith("fetching http://127.0.0.1:9/unused/VERSION: "));
}

// What an installation holds after an install of v0.1.3 over v0.1.2, however
// many installers ran: the new file under the name, the only copy of the
// previous one under ".old", and a record that names both.
void ExpectInstalledOverThePrevious(const Installation& site) {
  EXPECT_EQ(ReadTextFile(site.exe()), ReadTextFile(AgentCopyPath("v0.1.3")));
  // An ASSERT in a helper returns from the helper, not from the calling test. Here it avoids
  // reading a missing file; a caller's loop goes on to its next round.
  ASSERT_TRUE(fs::exists(site.exe() + ".old"));
  EXPECT_EQ(ReadTextFile(site.exe() + ".old"), ReadTextFile(AgentCopyPath("v0.1.2")));
  const std::string record = ReadTextFile(site.record());
  EXPECT_THAT(record, HasSubstr("\"installedVersion\": \"v0.1.3\""));
  EXPECT_THAT(record, HasSubstr("\"previousVersion\": \"v0.1.2\""));
  EXPECT_THAT(record, HasSubstr("\"previousExe\": \"" + site.exe() + ".old\""));
  EXPECT_EQ(site.Files(), (std::vector<std::string>{"corvane-agent", "corvane-agent.old"}));
}

TEST(SelfUpdateRun, InstallersRacingKeepThePreviousVersion) {
  ReleaseServer releases;
  // Publishes once for all rounds, while each round gets a fresh installation. Repeating gives the
  // two processes several chances to interleave differently.
  releases.Publish({.binary = ReadTextFile(AgentCopyPath("v0.1.3"))});
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("two update commands, round {}", round));
    Installation site("v0.1.2");
    site.Configure(kUnreachable, releases.url(), ", \"autoUpdate\": false");
    auto first = site.StartUpdate();
    auto second = site.StartUpdate();
    // Both commands must succeed, whichever gets there first. If the later one installed again, it
    // would move v0.1.3 to ".old" and the last copy of v0.1.2 would be lost, which is what the
    // check after the waits looks for.
    EXPECT_EQ(first->Wait(60s), 0) << first->Stderr();
    EXPECT_EQ(second->Wait(60s), 0) << second->Stderr();
    ExpectInstalledOverThePrevious(site);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("the command beside a running watcher, round {}", round));
    Installation site("v0.1.2");
    // Automatic updates are left on here, unlike in the rounds above, so that the agent and the
    // command compete for the same install.
    site.Configure(kUnreachable, releases.url());
    // The watcher checks 1.5 s after start; the command runs meanwhile, and
    // whichever comes second finds the release already in place.
    auto agent = site.Start();
    ASSERT_TRUE(agent->WaitForStderr("msg=starting", 20s)) << agent->Stderr();
    auto command = site.StartUpdate();
    EXPECT_EQ(command->Wait(60s), 0) << command->Stderr();
    // The agent has to end with 75 in either order. If the command installed first, the agent is
    // still running the old program and needs the restart just as much.
    EXPECT_EQ(agent->Wait(60s), 75) << agent->Stderr();
    ExpectInstalledOverThePrevious(site);
  }
}

TEST(SelfUpdateRun, AReleaseThatCannotReadTheConfigurationIsRolledBackAtItsFourthStart) {
  ReleaseServer releases;
  releases.Publish({.binary = ReadTextFile(AgentCopyPath("v0.1.3"))});
  Installation site("v0.1.2");
  site.Configure(kUnreachable, releases.url(), ", \"autoUpdate\": false");
  ASSERT_EQ(site.Update({}).exit_code, 0);
  // What the new release cannot read (here no version can).
  WriteTextFile(site.config(), "{ not json");
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    auto run = site.Start();
    // Exit code 2 comes from the unreadable configuration. The probation line still appears in the
    // log, so a start is counted before the configuration is read; otherwise a release that fails
    // at this point would never reach its rollback.
    EXPECT_EQ(run->Wait(20s), 2) << run->Stderr();
    EXPECT_THAT(run->Stderr(), HasSubstr("msg=\"running a new version that has not connected "
                                         "yet\" version=v0.1.3 start=" +
                                         std::to_string(start) + " of=3\n"));
  }
  auto fourth = site.Start();
  EXPECT_EQ(fourth->Wait(20s), 75) << fourth->Stderr();
  EXPECT_THAT(fourth->Stderr(), HasSubstr("reason=\"rolled back to v0.1.2\""));
  EXPECT_EQ(ReadTextFile(site.exe()), ReadTextFile(AgentCopyPath("v0.1.2")));
  // The previous version keeps its own exit code and clears the record.
  auto previous = site.Start();
  // The restored version fails on the same file, with 2 and not 75. Clearing the record must not
  // depend on a readable configuration either.
  EXPECT_EQ(previous->Wait(20s), 2) << previous->Stderr();
  EXPECT_FALSE(fs::exists(site.record()));
}

// The most likely failure of a release: it runs, but never completes a
// handshake. Its probation ends in time, and a fix published meanwhile goes
// in over it, on probation against the last confirmed version.
TEST(SelfUpdateRun, AReleaseThatNeverConnectsIsRolledBackInTimeAndAFixGoesInOverIt) {
  ReleaseServer releases;
  releases.Publish({.binary = ReadTextFile(AgentCopyPath("v0.1.3"))});
  Installation site("v0.1.2");
  site.Configure(kUnreachable, releases.url(), ", \"autoUpdate\": false");
  ASSERT_EQ(site.Update({}).exit_code, 0);

  // Shortens the probation to 2 s for this process. The agent then rolls back during its first
  // start, so here the time limit acts and not the limit of three starts.
  auto run = site.Start({{"CORVANE_PROBATION_SECONDS", "2"}});
  ASSERT_EQ(run->Wait(30s), 75) << run->Stderr();
  EXPECT_THAT(run->Stderr(), HasSubstr("start=1 of=3"));
  EXPECT_THAT(run->Stderr(),
              HasSubstr("level=ERROR msg=\"this version has not connected within its probation; "
                        "rolling back\" version=v0.1.3 returningTo=v0.1.2 after=2s\n"));
  EXPECT_THAT(run->Stderr(), HasSubstr("reason=\"rolled back to v0.1.2\""));
  EXPECT_EQ(ReadTextFile(site.exe()), ReadTextFile(AgentCopyPath("v0.1.2")));
  auto previous = site.Start();
  ASSERT_TRUE(previous->WaitForStderr("msg=starting", 20s)) << previous->Stderr();
  previous->Signal(SIGTERM);
  EXPECT_EQ(previous->Wait(20s), 0);
  EXPECT_FALSE(fs::exists(site.record()));

  // The release rolled back here is not installed again, by hand either,
  // until its kept file is removed.
  const auto refused = site.Update({});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("v0.1.3 was rolled back on this site; remove " + site.exe() +
                                     ".rejected to let it be installed once more\n"));
  fs::remove(site.exe() + ".rejected");
  // v0.1.3 again, unconfirmed, and a fix with a minimum above it.
  ASSERT_EQ(site.Update({}).exit_code, 0);
  // The fix is a shell script that prints v0.1.4 whatever its arguments are. That is enough to
  // pass as a program of that version when the installer asks, and the test does not start it as
  // an agent.
  const std::string fix = "#!/bin/sh\necho v0.1.4\n";
  releases.Publish(
      {.tag = "v0.1.4", .manifest_version = "v0.1.4", .binary = fix, .minimum_version = "v0.1.4"});
  // Leaving out "autoUpdate" turns the agent's own check back on, so that the unconfirmed v0.1.3
  // fetches the fix by itself.
  site.Configure(kUnreachable, releases.url());
  auto unconfirmed = site.Start();
  ASSERT_EQ(unconfirmed->Wait(60s), 75) << unconfirmed->Stderr();
  EXPECT_THAT(unconfirmed->Stderr(),
              HasSubstr("msg=\"update installed, restarting\" from=v0.1.3 to=v0.1.4"));
  EXPECT_EQ(ReadTextFile(site.exe()), fix);
  // The ".old" file must still be v0.1.2. Moving the unconfirmed v0.1.3 there would leave the fix
  // with a version to fall back on that has never connected.
  EXPECT_EQ(ReadTextFile(site.exe() + ".old"), ReadTextFile(AgentCopyPath("v0.1.2")));
  const std::string record = ReadTextFile(site.record());
  EXPECT_THAT(record, HasSubstr("\"installedVersion\": \"v0.1.4\""));
  EXPECT_THAT(record, HasSubstr("\"previousVersion\": \"v0.1.2\""));
  EXPECT_EQ(site.Files(), (std::vector<std::string>{"corvane-agent", "corvane-agent.old"}));
}

TEST(SelfUpdateRun, ASecondAgentOnTheSpoolIsRefusedAndItsStartIsNotCounted) {
  ReleaseServer releases;
  releases.Publish({.binary = ReadTextFile(AgentCopyPath("v0.1.3"))});
  Installation site("v0.1.2");
  site.Configure(kUnreachable, releases.url(), ", \"autoUpdate\": false");
  ASSERT_EQ(site.Update({}).exit_code, 0);

  auto first = site.Start();
  ASSERT_TRUE(first->WaitForStderr("msg=starting", 20s)) << first->Stderr();
  EXPECT_THAT(first->Stderr(), HasSubstr("start=1 of=3"));
  // A snapshot taken while the first agent holds the spool. The refused one must leave the set of
  // files unchanged, since they belong to the running agent.
  const auto before = FilesUnder(site.spool());

  auto second = site.Start();
  EXPECT_EQ(second->Wait(20s), 2) << second->Stderr();
  EXPECT_THAT(second->Stderr(),
              HasSubstr(fmt::format("another corvane-agent (pid {}) is already running on the "
                                    "spool {}; stop it first, or give this one its own "
                                    "spoolDir\n",
                                    first->pid(), site.spool())));
  EXPECT_THAT(second->Stderr(),
              HasSubstr("level=ERROR msg=\"the spool is locked by another process\""));
  EXPECT_THAT(second->Stderr(), Not(HasSubstr("msg=starting")));
  EXPECT_EQ(FilesUnder(site.spool()), before);
  // The first agent's own start gives 1. Had the refused start been counted, this would read 2,
  // and a few mistaken starts could roll back a version that works.
  EXPECT_THAT(ReadTextFile(site.record()), HasSubstr("\"startsWithoutAHandshake\": 1"));

  // A kill leaves no lock behind, and the refused start was not counted.
  first->Signal(SIGKILL);
  // The exit status is ignored because the process was killed. The wait itself matters: the lock
  // goes away with the process, and the third start would be refused if it came earlier.
  first->Wait(20s);
  auto third = site.Start();
  ASSERT_TRUE(third->WaitForStderr("msg=starting", 20s)) << third->Stderr();
  // Start 1 was the killed agent and the refused one left no trace, so this is start 2.
  EXPECT_THAT(third->Stderr(), HasSubstr("start=2 of=3"));
  third->Signal(SIGTERM);
  EXPECT_EQ(third->Wait(20s), 0);
}

// A program that is not an agent holds the spool's lock for good: each start
// names it (not the pid an earlier agent left in the lock file), a few are
// taken back, and past that bound the starts count and reach the rollback.
TEST(SelfUpdateRun, StartsRefusedByAProcessThatIsNotAnAgentNameItAndCountPastABound) {
  ReleaseServer releases;
  releases.Publish({.binary = ReadTextFile(AgentCopyPath("v0.1.3"))});
  Installation site("v0.1.2");
  site.Configure(kUnreachable, releases.url(), ", \"autoUpdate\": false");
  ASSERT_EQ(site.Update({}).exit_code, 0);
  // No agent has run in this installation yet, so the spool folder has to be made before a lock
  // file can be put into it.
  fs::create_directories(site.spool());
  // Runs a short process to its end to obtain a pid that no longer belongs to it. Written into the
  // lock file, it looks like what an earlier agent left behind.
  ChildProcess gone({"/bin/true"});
  const std::string gone_pid = std::to_string(gone.pid());
  gone.Wait(10s);
  WriteTextFile(site.spool() + "/agent.lock", gone_pid + "\n");
  // Opening in append mode keeps the stale pid in the file. The script prints "held" after it has
  // the lock, so waiting for that word ensures the agents meet a locked spool; the sleep keeps the
  // lock through the starts below.
  ChildProcess holder({"/usr/bin/python3", "-c",
                       "import fcntl, sys, time\n"
                       "f = open(sys.argv[1], 'a')\n"
                       "fcntl.flock(f, fcntl.LOCK_EX)\n"
                       "print('held', flush=True)\n"
                       "time.sleep(120)\n",
                       site.spool() + "/agent.lock"});
  ASSERT_TRUE(holder.WaitForStdout("held", 20s));

  const std::string named = fmt::format("another process (pid {}) holds the lock of the spool {}",
                                        holder.pid(), site.spool());
  // The first five refusals are taken back, so the count still reads 0 after each. The pid in the
  // message has to be the real holder's, although the file names the other one.
  for (int start = 1; start <= 5; ++start) {
    SCOPED_TRACE(fmt::format("taken back, start {}", start));
    auto run = site.Start();
    EXPECT_EQ(run->Wait(20s), 2) << run->Stderr();
    EXPECT_THAT(run->Stderr(), HasSubstr(named));
    EXPECT_THAT(run->Stderr(), Not(HasSubstr("pid " + gone_pid)));
    EXPECT_THAT(ReadTextFile(site.record()), HasSubstr("\"startsWithoutAHandshake\": 0"));
  }
  // From the sixth refusal on, each start counts, and the record goes 1, 2, 3. The fourth counted
  // start, the ninth in all, rolls back while the lock is still held.
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(fmt::format("counted, start {}", start));
    auto run = site.Start();
    EXPECT_EQ(run->Wait(20s), 2) << run->Stderr();
    EXPECT_THAT(run->Stderr(), HasSubstr("msg=\"starts of this version keep being refused; this "
                                         "one counts\" version=v0.1.3"));
    EXPECT_THAT(ReadTextFile(site.record()),
                HasSubstr(fmt::format("\"startsWithoutAHandshake\": {}", start)));
  }
  auto fourth = site.Start();
  EXPECT_EQ(fourth->Wait(20s), 75) << fourth->Stderr();
  EXPECT_THAT(fourth->Stderr(), HasSubstr("reason=\"rolled back to v0.1.2\""));
  EXPECT_EQ(ReadTextFile(site.exe()), ReadTextFile(AgentCopyPath("v0.1.2")));
}

}  // namespace
}  // namespace corvane::testing
