// Start counting, confirmation and rollback of an installed update, on a
// folder that stands in for the installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/files.hpp"
#include "support/process.hpp"
#include "update/updater.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadTextFile;
using corvane::testing::TempDir;
using corvane::testing::WriteTextFile;
using ::testing::HasSubstr;
using ::testing::Not;

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Updater::New(
        "v0.1.3", "http://127.0.0.1:9", "", nullptr,
        [this](const std::string& r) { restarts_.push_back(r); }, log_);
    ASSERT_TRUE(made);
    updater_ = std::move(*made);
    updater_->exe_path = exe();
    // Stand-ins for the executables: what each file holds says which
    // version it is.
    updater_->version_of = [](const std::string& path) -> Result<std::string> {
      auto text = ReadFile(path);
      if (!text) return Fail(text.error());
      if (*text == "new") return std::string("v0.1.3");
      if (*text == "old") return std::string("v0.1.2");
      return Fail(Error("not a program"));
    };
    WriteTextFile(exe(), "new");
    WriteTextFile(exe() + ".old", "old");
  }
  std::string exe() const { return dir_ / "corvane-agent"; }
  std::string record() const { return dir_ / "update-state.json"; }
  void Record(std::int64_t boots, std::string installed = "v0.1.3") {
    ASSERT_TRUE(WriteStateFile(record(), {.installed = std::move(installed),
                                          .previous = "v0.1.2",
                                          .previous_exe = exe() + ".old",
                                          .boots = boots,
                                          .installed_at = "2026-12-15T08:00:00Z"}));
  }

  TempDir dir_;
  std::string logged_;
  Logger log_{[this](std::string_view line) { logged_ += line; }};
  std::vector<std::string> restarts_;
  std::unique_ptr<Updater> updater_;
};

TEST_F(HealthTest, ThreeStartsAreCountedAndTheFourthRollsBack) {
  Record(0);
  for (int start = 1; start <= 3; ++start) {
    EXPECT_FALSE(updater_->OnStart());
    EXPECT_THAT(logged_,
                HasSubstr(fmt::format("msg=\"running a new version that has not connected yet\" "
                                      "version=v0.1.3 start={} of=3\n",
                                      start)));
    EXPECT_EQ(ReadStateFile(record())->boots, start);
  }
  WriteTextFile(exe() + ".rejected", "an earlier rejected one");
  EXPECT_TRUE(updater_->OnStart());
  EXPECT_EQ(restarts_, std::vector<std::string>{"rolled back to v0.1.2"});
  EXPECT_THAT(logged_, HasSubstr("level=ERROR msg=\"this version has started repeatedly without "
                                 "connecting; rolling back\" version=v0.1.3 returningTo=v0.1.2 "
                                 "starts=4\n"));
  EXPECT_EQ(ReadTextFile(exe()), "old");
  EXPECT_EQ(ReadTextFile(exe() + ".rejected"), "new");
  EXPECT_FALSE(fs::exists(exe() + ".old"));
  auto state = ReadStateFile(record());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->installed, "v0.1.3");
  EXPECT_EQ(state->boots, 0);

  // The previous version starts: the record goes.
  updater_->version = "v0.1.2";
  logged_.clear();
  EXPECT_FALSE(updater_->OnStart());
  EXPECT_THAT(logged_, HasSubstr("level=WARN msg=\"running the previous version after a rolled "
                                 "back update\" version=v0.1.2 rejected=v0.1.3\n"));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(HealthTest, AHandshakeConfirmsOnlyTheVersionTheRecordNames) {
  Record(3, "v0.1.4");
  updater_->MarkHealthy();
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_TRUE(fs::exists(exe() + ".old"));
  EXPECT_EQ(logged_, "");

  Record(3);
  updater_->MarkHealthy();
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(exe() + ".old"));
  EXPECT_THAT(logged_,
              HasSubstr("msg=\"update confirmed working\" version=v0.1.3 replaced=v0.1.2\n"));
  logged_.clear();
  updater_->MarkHealthy();
  EXPECT_FALSE(updater_->OnStart());
  EXPECT_EQ(logged_, "");
}

// A version that runs but never connects is counted at one start only: its
// probation's time bound rolls it back, unless a handshake came first.
TEST_F(HealthTest, AVersionThatNeverConnectsIsRolledBackWhenItsTimeIsUp) {
  Record(0);
  EXPECT_FALSE(updater_->OnStart());
  EXPECT_TRUE(updater_->OnProbation());
  EXPECT_TRUE(updater_->EndProbation());
  EXPECT_THAT(logged_, HasSubstr("level=ERROR msg=\"this version has not connected within its "
                                 "probation; rolling back\" version=v0.1.3 returningTo=v0.1.2 "
                                 "after=30m0s\n"));
  EXPECT_EQ(ReadTextFile(exe()), "old");
  EXPECT_EQ(ReadTextFile(exe() + ".rejected"), "new");
  EXPECT_EQ(restarts_, std::vector<std::string>{"rolled back to v0.1.2"});
  // A handshake arriving after the rollback confirms nothing: the version
  // it would confirm no longer stands under the name.
  updater_->MarkHealthy();
  EXPECT_FALSE(updater_->OnProbation());
  EXPECT_THAT(logged_, Not(HasSubstr("update confirmed working")));
  EXPECT_EQ(ReadStateFile(record())->installed, "v0.1.3");

  // Confirmed in time, nothing is rolled back.
  auto second = Updater::New("v0.1.3", "http://127.0.0.1:9", "", nullptr, nullptr, log_);
  ASSERT_TRUE(second);
  (*second)->exe_path = exe();
  WriteTextFile(exe(), "new");
  WriteTextFile(exe() + ".old", "old");
  Record(1);
  (*second)->MarkHealthy();
  EXPECT_FALSE((*second)->OnProbation());
  EXPECT_FALSE((*second)->EndProbation());
  EXPECT_EQ(ReadTextFile(exe()), "new");
}

// Sets or (null) unsets the variable the agent reads its probation from.
void SetProbationSeconds(const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableA("CORVANE_PROBATION_SECONDS", value);
#else
  if (value != nullptr) {
    ::setenv("CORVANE_PROBATION_SECONDS", value, 1);
  } else {
    ::unsetenv("CORVANE_PROBATION_SECONDS");
  }
#endif
}

TEST(ProbationTime, ThirtyMinutesUnlessTheEnvironmentGivesWholeSeconds) {
  struct Case {
    const char* value;  // null: unset
    std::chrono::seconds want;
  };
  for (const Case& c :
       std::initializer_list<Case>{{nullptr, std::chrono::minutes(30)},
                                   {"5", std::chrono::seconds(5)},
                                   {"0", std::chrono::seconds(0)},
                                   {"", std::chrono::minutes(30)},
                                   {"2.5", std::chrono::minutes(30)},
                                   {"-3", std::chrono::minutes(30)},
                                   {" 7", std::chrono::minutes(30)},
                                   {"12345678901234567890", std::chrono::minutes(30)}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    SetProbationSeconds(c.value);
    EXPECT_EQ(ProbationTime(), c.want);
  }
  SetProbationSeconds(nullptr);
}

TEST_F(HealthTest, RollbackWithoutThePreviousBinaryKeepsTheFailingOneRunning) {
  Record(3);
  fs::remove(exe() + ".old");
  EXPECT_FALSE(updater_->OnStart());
  EXPECT_THAT(logged_, HasSubstr("msg=\"the previous binary is gone; cannot roll back\" path=" +
                                 exe() + ".old err="));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(ReadTextFile(exe()), "new");
  EXPECT_TRUE(restarts_.empty());
}

TEST_F(HealthTest, RecordsThatDoNotApplyAreClearedOrIgnored) {
  Record(1, "v0.2.0");
  EXPECT_FALSE(updater_->OnStart());
  EXPECT_THAT(logged_, HasSubstr("msg=\"clearing an update record that does not match this "
                                 "binary\" running=v0.1.3 recorded=v0.2.0\n"));
  EXPECT_FALSE(fs::exists(record()));

  WriteTextFile(record(), R"({"installedVersion":"","startsWithoutAHandshake":3})");
  EXPECT_FALSE(updater_->OnStart());
  updater_->MarkHealthy();
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_TRUE(fs::exists(exe() + ".old"));
}

// A copy that began from the file an install then replaced (a service start
// just before the swap) leaves the new version's record alone: that version
// is still counted, confirmed or rolled back, and no rollback is claimed.
TEST_F(HealthTest, AnOlderCopyStartedDuringAnInstallLeavesTheRecordToTheNewVersion) {
  updater_->version = "v0.1.2";
  Record(0);
  EXPECT_FALSE(updater_->OnStart());
  EXPECT_THAT(logged_, HasSubstr("msg=\"a newer version was installed as this one started; its "
                                 "update record stays\" running=v0.1.2 installed=v0.1.3\n"));
  EXPECT_THAT(logged_, Not(HasSubstr("rolled back")));
  updater_->MarkHealthy();
  auto state = ReadStateFile(record());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->installed, "v0.1.3");
  EXPECT_EQ(state->boots, 0);
  EXPECT_TRUE(fs::exists(exe() + ".old"));
}

TEST_F(HealthTest, AStartThatCannotBeRecordedStillRuns) {
  Record(0);
  // A folder in the way of the temporary file makes the write fail.
  fs::create_directory(record() + ".partial");
  EXPECT_FALSE(updater_->OnStart());
  EXPECT_THAT(logged_, HasSubstr("msg=\"could not record this start; rollback will not trigger\""));
  EXPECT_EQ(ReadStateFile(record())->boots, 0);
}

TEST_F(HealthTest, APreviousBinaryOfAnotherVersionIsNeverPutBack) {
  // An earlier install of the same release over itself left a copy of the
  // failing version under ".old".
  WriteTextFile(exe() + ".old", "new");
  Record(3);
  EXPECT_FALSE(updater_->OnStart());
  EXPECT_THAT(logged_, HasSubstr("msg=\"the previous binary is not the recorded previous version; "
                                 "cannot roll back\" path=" +
                                 exe() + ".old want=v0.1.2 reports=v0.1.3\n"));
  EXPECT_EQ(ReadTextFile(exe()), "new");
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(restarts_.empty());
}

TEST_F(HealthTest, AStartTakenBackLeavesTheCountAsItWas) {
  Record(2);
  EXPECT_EQ(updater_->CountStart(), Updater::Start::kCounted);
  EXPECT_EQ(ReadStateFile(record())->boots, 3);
  updater_->TakeBackStart();
  EXPECT_EQ(ReadStateFile(record())->boots, 2);
  // The start that would roll back, taken back: nothing is swapped.
  Record(3);
  EXPECT_EQ(updater_->CountStart(), Updater::Start::kRollBackDue);
  EXPECT_EQ(ReadStateFile(record())->boots, 4);
  updater_->TakeBackStart();
  EXPECT_FALSE(updater_->RollBack());
  EXPECT_EQ(ReadStateFile(record())->boots, 3);
  EXPECT_EQ(ReadTextFile(exe()), "new");
  EXPECT_TRUE(restarts_.empty());
}

// What a cut between the two moves of a Windows swap leaves: no file under
// the name. The next start under the lock puts ".old" back.
TEST_F(HealthTest, AStartFindingTheNameEmptyPutsThePreviousBinaryBack) {
  Record(0);
  fs::remove(exe());
  updater_->version = "v0.1.2";
  EXPECT_FALSE(updater_->OnStart());
  EXPECT_EQ(ReadTextFile(exe()), "old");
  EXPECT_FALSE(fs::exists(exe() + ".old"));
  EXPECT_THAT(logged_, HasSubstr("msg=\"restored the previous binary after an interrupted swap\""));
  EXPECT_FALSE(fs::exists(record()));
}

struct Crash {};

// A rollback or a confirmation stopped after each of its file-system steps,
// as a kill would stop it. At the next starts (until one runs the agent) the
// file under the executable's name runs, and the record agrees with the
// files: the new version on probation with the previous one beside it to
// return to, or the previous version with no record.
TEST_F(HealthTest, EveryStepOfARollbackOrAConfirmationLeavesARunnableExecutable) {
  struct Case {
    const char* name;
    std::int64_t boots;
    std::function<void(Updater&)> op;
  };
  const Case cases[] = {
      {"rollback", 3, [](Updater& u) { (void)u.OnStart(); }},
      {"confirmation", 1, [](Updater& u) { u.MarkHealthy(); }},
  };
  for (const auto& c : cases) {
    for (int stop_after = 1;; ++stop_after) {
      SCOPED_TRACE(fmt::format("{}, stopped after step {}", c.name, stop_after));
      fs::remove_all(dir_.path());
      fs::create_directories(dir_.path());
      WriteTextFile(exe(), "new");
      WriteTextFile(exe() + ".old", "old");
      Record(c.boots);
      int steps = 0;
      updater_->version = "v0.1.3";
      updater_->step_hook = [&](std::string_view) {
        if (++steps == stop_after) throw Crash{};
      };
      bool crashed = false;
      try {
        c.op(*updater_);
      } catch (const Crash&) {
        crashed = true;
      }
      updater_->step_hook = nullptr;
#ifdef _WIN32
      // Between the two back-to-back renames of a Windows swap the name
      // stands empty; the next start of the program under the lock puts
      // ".old" back.
      if (!fs::exists(exe())) {
        updater_->version = "v0.1.2";
        (void)updater_->OnStart();
      }
#endif
      // The next starts, each as the version the file under the name is.
      for (int start = 0; start < 5; ++start) {
        auto running = updater_->version_of(exe());
        ASSERT_TRUE(running) << "nothing runnable under the executable's name";
        updater_->version = *running;
        if (!updater_->OnStart()) break;
      }
      auto state = ReadStateFile(record());
      if (updater_->version == "v0.1.3" && state) {
        EXPECT_EQ(state->installed, "v0.1.3");
        EXPECT_LE(state->boots, 3);
        auto previous = updater_->version_of(state->previous_exe);
        ASSERT_TRUE(previous);
        EXPECT_EQ(*previous, "v0.1.2");
      } else {
        EXPECT_FALSE(state) << "a record that no start will clear";
      }
      if (!crashed) break;
    }
  }
}

}  // namespace
}  // namespace corvane::update
