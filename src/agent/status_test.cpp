/*
 * Drives a StatusModel and its StatusReporter over a real spool in a temporary folder and checks
 * the status file read back from disk and the log lines. Time moves only when a test advances the
 * fake clock, so each expected timestamp is the start plus the advances made so far. A test feeds
 * events to the model, calls Tick or Write in place of the agent's loop, and then looks at what
 * was written. The start lies one minute before midnight UTC, which lets a test cross into the
 * next day with one short step.
 */
#include "agent/status.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/status_file.hpp"
#include "support/process.hpp"

namespace corvane::agent {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using corvane::testing::ReadTextFile;
using corvane::testing::TempDir;

// 2026-12-15T23:59:00Z
const WallTime kStart = WallTime(std::chrono::seconds(1797379140));

// The reporter keeps references to the model, the spool, the logger and the clock. It is declared
// last so that it is destroyed first, and lines_ stands before log_ because the logger's callback
// appends to it.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto spool = spool::Spool::New(tmp_ / "spool", 1000, 24h, log_, clock_);
    ASSERT_TRUE(spool.has_value()) << spool.error().text();
    spool_ = std::move(*spool);
    // The first hourly line falls due one hour after this point. The 5 s tick is only stored: no
    // loop runs here, and the tests call Tick themselves.
    reporter_ = std::make_unique<StatusReporter>(model_, *spool_, 1000, log_, 5s, 1h, clock_);
  }

  // Parsing throws when the file is missing or is not JSON, which fails the test that asked.
  json::object Report() { return json::parse(ReadTextFile(reporter_->path())).as_object(); }
  // Tells when the file was last written, since each write carries the clock's time; an unchanged
  // value means that the tick wrote nothing.
  std::string Updated() { return std::string(Report().at("updatedAt").as_string()); }
  // Counts lines, not occurrences: a line that holds the text twice counts once.
  int Lines(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  TempDir tmp_;
  FakeClock clock_{kStart};
  std::vector<std::string> lines_;
  Logger log_{[this](std::string_view line) { lines_.emplace_back(line); }};
  std::unique_ptr<spool::Spool> spool_;
  StatusModel model_{"v9.9.9", 42, clock_};
  std::unique_ptr<StatusReporter> reporter_;
};

TEST_F(StatusTest, WritesOnChangeAndOnTheHeartbeatOnly) {
  // Nothing has been written yet, so the first report differs from the empty last one and is
  // written at 23:59:00.
  reporter_->Tick();
  const std::string first = Updated();
  clock_.Advance(10s);
  reporter_->Tick();
  EXPECT_EQ(Updated(), first) << "nothing changed: not written again";
  model_.Connected("Metro");
  reporter_->Tick();
  EXPECT_EQ(Updated(), "2026-12-15T23:59:10Z");
  EXPECT_EQ(Report().at("connection").as_object().at("site").as_string(), "Metro");
  // Now 29 s after the write at 23:59:10, one second short of the heartbeat; the next step reaches
  // 30 s exactly, which is enough.
  clock_.Advance(29s);
  reporter_->Tick();
  EXPECT_EQ(Updated(), "2026-12-15T23:59:10Z");
  clock_.Advance(1s);
  reporter_->Tick();
  EXPECT_EQ(Updated(), "2026-12-15T23:59:40Z") << "the heartbeat";
  EXPECT_FALSE(fs::exists(reporter_->path() + ".partial"));
}

TEST_F(StatusTest, ATickThatOnlyMovesTimesIsNoChange) {
  model_.Connected("Metro");
  // Each call moves "lastSweepAt" and nothing else, which is the time the reporter leaves out when
  // it compares.
  model_.Swept(0, "");
  reporter_->Tick();
  const std::string first = Updated();
  for (int tick = 0; tick < 5; ++tick) {  // 25 s of quiet work ticks
    clock_.Advance(5s);
    model_.Swept(0, "");
    reporter_->Tick();
    EXPECT_EQ(Updated(), first) << "tick " << tick;
  }
  // The sixth step makes 30 s since the first write.
  clock_.Advance(5s);
  model_.Swept(0, "");
  reporter_->Tick();
  EXPECT_EQ(Updated(), "2026-12-15T23:59:30Z") << "the heartbeat";
  EXPECT_EQ(Report().at("captures").as_object().at("lastSweepAt").as_string(),
            "2026-12-15T23:59:30Z")
      << "the heartbeat brings the sweep's time up to date";
  // Only 5 s after the heartbeat's write, so the write below can come only from the changed
  // content.
  clock_.Advance(5s);
  model_.Swept(1, "x.json: not JSON");
  reporter_->Tick();
  EXPECT_EQ(Updated(), "2026-12-15T23:59:35Z") << "a change is written at once";
}

TEST_F(StatusTest, CallsInQuarantineAndConfirmedTodayAreCountedAtTheStart) {
  const std::string quarantine = tmp_ / "spool/quarantine/";
  // Three files for each of three calls, which must count as 3 calls and not as 9.
  for (const char* uid : {"a", "b", "c"}) {
    for (const char* ext : {".json", ".wav", ".error.json"}) {
      corvane::testing::WriteTextFile(quarantine + uid + ext, "{}");
    }
  }
  // Damaged and set aside without its envelope: the record alone.
  corvane::testing::WriteTextFile(quarantine + "d.error.json", "{}");
  const std::string today = tmp_ / "spool/archive/2026/12/15";
  const std::string yesterday = tmp_ / "spool/archive/2026/12/14";
  // The same two calls in both days' folders: if yesterday's were listed as well, the count would
  // be 4 instead of 2. The .wav files must not count either.
  for (const std::string& day : {today, yesterday}) {
    for (const char* file : {"p.json", "p.wav", "q.json", "q.wav"}) {
      corvane::testing::WriteTextFile(day + "/" + file, "{}");
    }
  }
  // Set after the files are written, because creating a file in a folder moves the folder's time.
  // That time is what the model takes as the last confirmation.
  corvane::testing::SetModifiedTime(today, kStart - 1h);

  StartStatus(model_, *spool_, nullptr);
  // Comes after StartStatus, which assigns the count and would otherwise overwrite this call.
  model_.SetAside("e", "rejected (BAD_AUDIO)");
  reporter_->Tick();
  const json::object report = Report();
  // The calls a, b, c and d from the folder, plus e from the live event.
  EXPECT_EQ(report.at("setAside").as_object().at("count").as_int64(), 5);
  const json::object& delivery = report.at("delivery").as_object();
  EXPECT_EQ(delivery.at("confirmedToday").as_int64(), 2);
  EXPECT_EQ(delivery.at("lastConfirmedAt").as_string(), "2026-12-15T22:59:00Z");
  // Still the same UTC day as the folder's time, so the live confirmation continues from 2.
  model_.Confirmed();
  reporter_->Tick();
  EXPECT_EQ(Report().at("delivery").as_object().at("confirmedToday").as_int64(), 3);
}

TEST_F(StatusTest, NoConfirmationTodayLeavesTheCountsEmpty) {
  corvane::testing::WriteTextFile(tmp_ / "spool/archive/2026/12/14/p.json", "{}");
  // Today's folder exists but is empty. Its modification time must not pass for a confirmation, so
  // the start leaves the model alone when it counts no envelope.
  fs::create_directories(tmp_ / "spool/archive/2026/12/15");
  StartStatus(model_, *spool_, nullptr);
  reporter_->Tick();
  const json::object report = Report();
  EXPECT_EQ(report.at("delivery").as_object().at("confirmedToday").as_int64(), 0);
  EXPECT_TRUE(report.at("delivery").as_object().at("lastConfirmedAt").is_null());
  EXPECT_EQ(report.at("setAside").as_object().at("count").as_int64(), 0);
}

TEST_F(StatusTest, AMissingCapturesFolderIsReportedFromWhenItWasFirstMissed) {
  model_.Swept(0, "");
  model_.CapturesFolderMissing(false);
  reporter_->Tick();
  EXPECT_TRUE(Report().at("captures").as_object().at("folderMissingSince").is_null());
  clock_.Advance(5s);
  model_.CapturesFolderMissing(true);
  reporter_->Tick();
  clock_.Advance(5s);
  // A second miss at 23:59:10 keeps the first time, so the report is unchanged and the file still
  // carries 23:59:05 as its own time.
  model_.CapturesFolderMissing(true);
  reporter_->Tick();
  EXPECT_EQ(Report().at("captures").as_object().at("folderMissingSince").as_string(),
            "2026-12-15T23:59:05Z");
  EXPECT_EQ(Updated(), "2026-12-15T23:59:05Z");
  model_.CapturesFolderMissing(false);
  reporter_->Tick();
  EXPECT_TRUE(Report().at("captures").as_object().at("folderMissingSince").is_null());
}

TEST_F(StatusTest, TextsFromOutsideAreBoundedSoTheReportStaysSmall) {
  const std::string huge(100000, 'x');
  // A multi-byte character astride the cut is dropped whole.
  const std::string accents = std::string(kMaxReportText - 4, 'a') + "\u00e9\u00e9\u00e9";
  model_.Refused(huge, kStart);
  // Fills the list with oversized entries. The next call pushes one of them out, leaving the
  // accented reason at index 0 and a huge one at index 1.
  for (std::size_t i = 0; i < kLastSetAside; ++i) model_.SetAside(huge, "rejected (" + huge + ")");
  model_.SetAside("uid", accents);
  model_.Swept(1, huge);
  reporter_->Tick();
  const std::string text = ReadTextFile(reporter_->path());
  // Eleven long texts remain: two in each of four entries, the newest reason, the last error and
  // the sweep's example. At 240 bytes or less each, they make about 2.6 KB.
  EXPECT_LT(text.size(), 16u * 1024) << "far below what the panel reads (64 KiB)";
  const json::object report = Report();
  const auto& last = report.at("setAside").as_object().at("last").as_array();
  EXPECT_EQ(last[1].at("reason").as_string().size(), kMaxReportText);
  // The cut would fall on the second byte of the first accented letter, so it moves back one: 236
  // letters and the dots, 239 bytes.
  EXPECT_EQ(last[0].at("reason").as_string(), std::string(kMaxReportText - 4, 'a') + "...");
  EXPECT_EQ(report.at("connection").as_object().at("lastError").as_string().size(), kMaxReportText);
}

TEST_F(StatusTest, ConfirmedTodayStartsAgainOnTheNextUtcDay) {
  model_.Confirmed();
  model_.Confirmed();
  reporter_->Tick();
  EXPECT_EQ(Report().at("delivery").as_object().at("confirmedToday").as_int64(), 2);
  clock_.Advance(1min);  // past midnight UTC
  // No event came in between; the 0 comes from comparing the report's day with that of the last
  // confirmation.
  reporter_->Tick();
  EXPECT_EQ(Report().at("delivery").as_object().at("confirmedToday").as_int64(), 0);
  // The stored 2 belongs to the day before, so this one counts as 1 and not as 3.
  model_.Confirmed();
  reporter_->Tick();
  EXPECT_EQ(Report().at("delivery").as_object().at("confirmedToday").as_int64(), 1);
}

TEST_F(StatusTest, KeepsTheLastFiveSetAsideNewestFirst) {
  model_.SetAsideAtStart(3);
  for (int i = 0; i < 7; ++i) model_.SetAside("call-" + std::to_string(i), "BAD_AUDIO");
  reporter_->Tick();
  const json::object report = Report();
  const auto& set_aside = report.at("setAside").as_object();
  // The 3 from the start and the 7 here: the count goes on after the list is full.
  EXPECT_EQ(set_aside.at("count").as_int64(), 10);
  const auto& last = set_aside.at("last").as_array();
  ASSERT_EQ(last.size(), kLastSetAside);
  EXPECT_EQ(last[0].at("callUid").as_string(), "call-6");
  EXPECT_EQ(last[4].at("callUid").as_string(), "call-2");
}

TEST_F(StatusTest, LogsTheHourlyLineWithTheLastHoursCounts) {
  model_.Connected("Metro");
  model_.Confirmed();
  model_.SetAside("a", "BAD_AUDIO");
  model_.Swept(2, "x.json: not JSON");
  reporter_->Tick();
  // The first line is due only after a whole period, not at the first tick.
  EXPECT_EQ(Lines("msg=status"), 0);
  clock_.Advance(1h);
  reporter_->Tick();
  ASSERT_EQ(Lines("msg=status"), 1);
  EXPECT_EQ(Lines("level=INFO msg=status state=connected waiting=0 oldestWaitingAge=0s "
                  "confirmedLastHour=1 setAsideLastHour=1 unreadable=2"),
            1)
      << lines_.back();
  clock_.Advance(1h);
  reporter_->Tick();
  // Taking the counts for the first line set them back to 0.
  EXPECT_EQ(Lines("confirmedLastHour=0 setAsideLastHour=0"), 1) << lines_.back();
}

TEST_F(StatusTest, AnUnwritableFileIsOneWarningAndNoFailure) {
  // A folder that is not empty stands where the file belongs, so the report cannot replace it.
  fs::create_directories(reporter_->path() + "/in-the-way");
  reporter_->Tick();
  model_.Connected("Metro");
  // Tries again and fails again, but the warning has already been given.
  reporter_->Tick();
  EXPECT_EQ(Lines("level=WARN msg=\"cannot write the status file\""), 1);
  fs::remove_all(reporter_->path());
  // The model has not changed since the failed tick. The write happens because a failure forgets
  // the last report, so the next one counts as changed.
  reporter_->Tick();
  EXPECT_EQ(Report().at("connection").as_object().at("state").as_string(), "connected");
  fs::remove(reporter_->path());
  fs::create_directories(reporter_->path() + "/in-the-way");
  model_.Stopped();
  // Write skips the comparison and the heartbeat, so it meets the blocked path at once.
  reporter_->Write();
  EXPECT_EQ(Lines("level=WARN msg=\"cannot write the status file\""), 2)
      << "warned again after a write that worked";
}

}  // namespace
}  // namespace corvane::agent
