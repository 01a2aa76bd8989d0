// Start counting, confirmation and rollback of an installed update, on a
// folder that stands in for the installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"
#include "update/updater.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadTextFile;
using corvane::testing::TempDir;
using corvane::testing::WriteTextFile;
using ::testing::HasSubstr;

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Updater::New(
        "v0.1.3", "http://127.0.0.1:9", "", nullptr,
        [this](const std::string& r) { restarts_.push_back(r); }, log_);
    ASSERT_TRUE(made);
    updater_ = std::move(*made);
    updater_->exe_path = exe();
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

TEST_F(HealthTest, AStartThatCannotBeRecordedStillRuns) {
  Record(0);
  // A folder in the way of the temporary file makes the write fail.
  fs::create_directory(record() + ".partial");
  EXPECT_FALSE(updater_->OnStart());
  EXPECT_THAT(logged_, HasSubstr("msg=\"could not record this start; rollback will not trigger\""));
  EXPECT_EQ(ReadStateFile(record())->boots, 0);
}

}  // namespace
}  // namespace corvane::update
