/*
 * Runs the systemd manager against a shell script placed first on PATH and a temporary unit
 * directory, so the machine's own services stay untouched. Files beside the script choose its
 * failures and its show output; the tests then check error texts, the unit file and the logged
 * systemctl calls in order. The manager looks systemctl up anew for an operation, so a PATH
 * changed within a test takes effect. The last test uses no script: it has systemd-analyze, where
 * installed, judge the generated unit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/process.hpp"
#include "service/systemd.hpp"
#include "support/process.hpp"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ReadTextFile;
using corvane::testing::TempDir;
using corvane::testing::WriteTextFile;

// A stand-in systemctl first on PATH: it notes each call in "calls", answers
// "show" with the file "show", and fails a verb when "fail-<verb>" exists,
// printing that file's text as systemctl prints its complaints.
class SystemdManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // getenv gives null for an unset PATH, and a std::string must not be built from null.
    saved_path_ = path ? path : "";
    // The call is logged before the failure check, so a failing verb appears in "calls" as well.
    // The complaint goes to stderr with exit status 1, which the manager turns into an error
    // carrying that text.
    WriteTextFile(bin_ / "systemctl",
                  "#!/bin/sh\n"
                  "dir='" +
                      bin_.path() +
                      "'\n"
                      "echo \"$*\" >> \"$dir/calls\"\n"
                      "if [ -f \"$dir/fail-$1\" ]; then cat \"$dir/fail-$1\" >&2; exit 1; fi\n"
                      "if [ \"$1\" = show ]; then cat \"$dir/show\"; fi\n");
    ::chmod((bin_ / "systemctl").c_str(), 0755);
    ::setenv("PATH", (bin_.path() + ":" + saved_path_).c_str(), 1);
    // Only the unit directory is passed in; the script is reached through PATH alone.
    manager_ = NewSystemdManager(units_.path());
  }
  // The environment belongs to the whole process; left as it was, later tests would search this
  // fixture's directory.
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // The log does not exist until the script first runs, so an empty result means that systemctl
  // was not called.
  std::string Calls() const {
    return std::filesystem::exists(bin_ / "calls") ? ReadTextFile(bin_ / "calls") : "";
  }
  // The verb keeps failing for the rest of the test. The added newline does not show in the
  // expected errors because the manager trims the output.
  void FailVerb(const std::string& verb, const std::string& message) {
    WriteTextFile(bin_ / ("fail-" + verb), message + "\n");
  }
  std::string Unit() const { return units_ / "corvane-agent.service"; }
  bool UnitExists() const { return std::filesystem::exists(Unit()); }

  TempDir bin_;
  TempDir units_;
  std::string saved_path_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(SystemdManagerTest, InstallWritesTheUnitThenEnablesAndStartsIt) {
  auto installed = manager_->Install("/opt/corvane/corvane-agent", "/srv/my site/agent.json");
  ASSERT_TRUE(installed) << installed.error().text();

  // The reload comes first so that systemd knows the new unit file before enable names it. The
  // check for an existing installation looks at the file only and adds no call.
  EXPECT_EQ(Calls(), "daemon-reload\nenable corvane-agent.service\nstart corvane-agent.service\n");
  const std::string unit = ReadTextFile(Unit());
  EXPECT_EQ(unit, UnitText("/opt/corvane/corvane-agent", "/srv/my site/agent.json"));
  // Each argument is quoted by itself, so the space in "my site" does not split the config path in
  // two.
  EXPECT_NE(unit.find("\nExecStart=\"/opt/corvane/corvane-agent\" \"--config\" "
                      "\"/srv/my site/agent.json\"\n"),
            std::string::npos)
      << unit;
  struct stat st {};
  ASSERT_EQ(::stat(Unit().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The unit written above is what makes this second call fail, even with a different config path.
  auto again = manager_->Install("/opt/corvane/corvane-agent", "/srv/agent.json");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "corvane-agent is already installed; uninstall it first");
}

TEST_F(SystemdManagerTest, AnInstallThatCannotEnableLeavesNoUnitBehind) {
  FailVerb("enable", "Failed to enable unit: Access denied");
  auto installed = manager_->Install("/opt/corvane-agent", "/etc/agent.json");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "creating the service: Failed to enable unit: Access denied");
  EXPECT_FALSE(UnitExists());
  // The second reload belongs to the rollback: the unit is removed, then systemd is told to forget
  // it. No start follows, since Install returns as soon as creating the service fails.
  EXPECT_EQ(Calls(), "daemon-reload\nenable corvane-agent.service\ndaemon-reload\n");
}

TEST_F(SystemdManagerTest, AProgramPathSystemdWouldRefuseIsNotRegistered) {
  auto installed = manager_->Install(R"(/opt/it's/corvane-agent)", "/etc/agent.json");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(),
            "creating the service: systemd runs no program whose path holds a quote, a "
            "backslash or a control character: \"/opt/it's/corvane-agent\"");
  EXPECT_FALSE(UnitExists());
  // The path is checked before the unit is written and before any systemctl run, so there is
  // nothing to roll back.
  EXPECT_EQ(Calls(), "");
}

TEST_F(SystemdManagerTest, AFailedStartIsSystemctlsOwnMessageAndKeepsTheService) {
  FailVerb("start", "Job for corvane-agent.service failed.");
  auto installed = manager_->Install("/opt/corvane-agent", "/etc/agent.json");
  ASSERT_FALSE(installed);
  // The start runs after the service has been created, so its error has no "creating the service"
  // prefix and the unit is not rolled back.
  EXPECT_EQ(installed.error().text(), "Job for corvane-agent.service failed.");
  EXPECT_TRUE(UnitExists());

  // Uninstall discards the result of the stop and goes on to disable, remove and reload. A failing
  // disable would instead end it with the unit still in place.
  FailVerb("stop", "Failed to stop corvane-agent.service: Unit not loaded.");
  auto removed = manager_->Uninstall();
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(UnitExists());
  // Only the end is compared, because the log already holds the calls of the install.
  EXPECT_TRUE(Calls().ends_with(
      "stop corvane-agent.service\ndisable corvane-agent.service\ndaemon-reload\n"))
      << Calls();
}

TEST_F(SystemdManagerTest, EveryActionButInstallNeedsTheUnit) {
  using Action = corvane::Status (Manager::*)();
  // The three share one signature, so a member pointer can select them; the call is still virtual
  // and reaches the systemd implementation.
  for (Action action : {&Manager::Start, &Manager::Stop, &Manager::Uninstall}) {
    auto done = ((*manager_).*action)();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "corvane-agent is not installed");
  }
  EXPECT_EQ(manager_->Status().value_or(""), "not installed");
  // Without a unit file even Status answers before running "show".
  EXPECT_EQ(Calls(), "");

  // Installed means that a file of this name exists; its content is not looked at.
  WriteTextFile(Unit(), "[Service]\n");
  FailVerb("stop", "Failed to stop corvane-agent.service: Access denied");
  ASSERT_TRUE(manager_->Start());
  auto stopped = manager_->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "Failed to stop corvane-agent.service: Access denied");
  EXPECT_EQ(Calls(), "start corvane-agent.service\nstop corvane-agent.service\n");
}

TEST_F(SystemdManagerTest, StatusMapsSystemdsStates) {
  struct Case {
    std::string shown;
    std::string want_status;
    State want_state;
  };
  // The text is coarser than the state: "activating" reads "running" but is kStartPending. The
  // "failed" case swaps the two lines, as values are found by key and not by position. In the last
  // case "not-found" has to win over "inactive", which alone would read "stopped".
  const Case cases[] = {
      {"LoadState=loaded\nActiveState=active\n", "running", State::kRunning},
      {"LoadState=loaded\nActiveState=reloading\n", "running", State::kRunning},
      {"LoadState=loaded\nActiveState=activating\n", "running", State::kStartPending},
      {"LoadState=loaded\nActiveState=deactivating\n", "stopped", State::kStopPending},
      {"LoadState=loaded\nActiveState=inactive\n", "stopped", State::kStopped},
      {"ActiveState=failed\nLoadState=loaded\n", "stopped", State::kStopped},
      {"LoadState=loaded\nActiveState=maintenance\n", "unknown", State::kOther},
      {"LoadState=not-found\nActiveState=inactive\n", "not installed", State::kNotInstalled},
  };
  // The unit must exist, or each case would end as "not installed" without reading the "show"
  // file.
  WriteTextFile(Unit(), "[Service]\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    WriteTextFile(bin_ / "show", c.shown);
    // The fallback "error" is none of the expected texts, so a failed query cannot pass for a
    // status.
    EXPECT_EQ(manager_->Status().value_or("error"), c.want_status);
    EXPECT_EQ(manager_->QueryState().value_or(State::kOther), c.want_state);
  }
  // Status and QueryState each run "show", so the log holds two such lines per case and only its
  // beginning is compared.
  EXPECT_TRUE(Calls().starts_with("show --property=LoadState,ActiveState corvane-agent.service\n"));

  // A failing "show" comes back as an error, not as the text "unknown".
  FailVerb("show", "Failed to connect to bus: No such file or directory");
  auto status = manager_->Status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Failed to connect to bus: No such file or directory");
}

TEST_F(SystemdManagerTest, WithoutSystemctlOnlyStatusGivesTheCauseUnwrapped) {
  // The empty directory replaces PATH entirely, so neither the script nor a real systemctl can be
  // found.
  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  const std::string missing = "exec: \"systemctl\": executable file not found in $PATH";
  auto status = manager_->Status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), missing);
  auto started = manager_->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "cannot reach the service manager (run as Administrator): " + missing);
  // Install looks for systemctl before anything else, so it fails without having written a unit.
  auto installed = manager_->Install("/opt/corvane-agent", "/etc/agent.json");
  ASSERT_FALSE(installed);
  EXPECT_FALSE(UnitExists());
}

// systemd's own parser is the judge of the quoting: the program path it
// reports back must be the one given, and the unit must raise no complaint.
TEST(UnitText, PassesSystemdsOwnCheck) {
  auto analyze = LookPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  const std::string unit = dir / "corvane-agent.service";
  // The config path holds a space, double quotes, a percent sign, a dollar sign and a backslash,
  // which the unit's quoting has to carry through systemd's parser.
  const auto verify = [&](const std::string& program) {
    WriteTextFile(unit, UnitText(program, dir / R"(my "site"/100%/$HOME\agent.json)"));
    Context ctx;
    auto run = RunCombined({*analyze, "verify", unit}, ctx, std::chrono::steady_clock::now() + 60s);
    EXPECT_TRUE(run) << run.error().text();
    // A run that did not finish yields -1, which cannot be taken for the success status 0.
    return run.value_or(Finished{.exit_code = -1, .output = ""});
  };

  // This program exists, so any output would be a complaint about the unit itself.
  auto good = verify("/bin/true");
  EXPECT_EQ(good.exit_code, 0) << good.output;
  EXPECT_EQ(good.output, "");
  // Probation needs a fourth start, and restarts after exit 75 count too:
  // the unit sets no start rate limit, in the section systemd reads it from
  // (verify above would name a key it does not know there).
  const std::string text = UnitText("/bin/true", "/etc/agent.json");
  // The [Unit] section comes first, so a key found before this offset lies in it. A missing key
  // gives npos, the largest offset, and fails the comparison below as well.
  const auto service_section = text.find("[Service]");
  EXPECT_LT(text.find("StartLimitIntervalSec=0\n"), service_section) << text;
  EXPECT_EQ(text.find("StartLimitBurst"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=on-failure\nRestartSec=15\n"), std::string::npos) << text;

  // The program does not exist, so systemd names it in its complaint. Finding the path there
  // unchanged shows that the space, "%" and "$" survived the quoting.
  const std::string odd = "/nonexistent/my dir/100%/$x";
  auto missing = verify(odd);
  EXPECT_NE(missing.output.find("Command " + odd + " is not executable"), std::string::npos)
      << missing.output;
}

}  // namespace
}  // namespace corvane::service
