#include "agent/sweep.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "support/process.hpp"

namespace corvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::TempDir;

// 2027-01-15T08:00:00Z
const WallTime kNow = WallTime(std::chrono::seconds(1'800'000'000));

std::string Sidecar(int talkgroup, double call_length = 2, bool encrypted = false) {
  return fmt::format(
      R"({{"start_time":1700000000,"short_name":"sys","talkgroup":{},"call_length":{},)"
      R"("encrypted":{}}})",
      talkgroup, call_length, encrypted);
}

std::string Uid(int talkgroup) { return fmt::format("rec_sys_{}_1700000000000", talkgroup); }

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto spool =
        spool::Spool::New(tmp_ / "spool", std::int64_t{1} << 30, backfill_, spool_log_, clock_);
    ASSERT_TRUE(spool) << spool.error().text();
    spool_ = std::move(*spool);
    sweeper_ = std::make_unique<Sweeper>(
        SweepSettings{.captures_dir = captures(), .source_id = "rec", .min_duration_ms = 700},
        *spool_, log_, clock_);
  }

  // The spool again, as a restart finds it; the agent looks at the clock
  // before anything else.
  void Restart() {
    sweeper_.reset();
    spool_.reset();
    SetUp();
    sweeper_->CheckClock();
  }
  std::string captures() const { return tmp_ / "captures"; }
  std::string Path(const std::string& name) const { return captures() + "/" + name; }
  // Writes a file below the captures directory, modified `age` before kNow.
  // The folders it changed read as changed at the test clock's now.
  void Put(const std::string& name, const std::string& text, WallTime::duration age = 1min) {
    fs::create_directories(fs::path(Path(name)).parent_path());
    corvane::testing::WriteTextFile(Path(name), text);
    corvane::testing::SetModifiedTime(Path(name), kNow - age);
    Touched(name);
  }
  // Rewrites an existing file in place, modified `age` before the test
  // clock's now: its folder's times do not move.
  void Rewrite(const std::string& name, const std::string& text, WallTime::duration age) {
    corvane::testing::WriteTextFile(Path(name), text);
    corvane::testing::SetModifiedTime(Path(name), clock_.Now() - age);
  }
  // Dates every folder from the captures directory down to `name` at the
  // test clock's now, as a change there would.
  void Touched(const std::string& name) {
    for (std::string dir = Path(name); dir.size() > captures().size();) {
      dir.resize(dir.rfind('/'));
      corvane::testing::SetModifiedTime(dir, clock_.Now());
    }
  }
  // A whole capture: "<stem>.json" and 1044 bytes of "<stem>.wav".
  void Capture(const std::string& stem, const std::string& sidecar) {
    Put(stem + ".json", sidecar);
    Put(stem + ".wav", std::string(1044, 'a'));
  }
  std::vector<std::string> Pending() {
    auto pending = spool_->Pending(0);
    EXPECT_TRUE(pending) << pending.error().text();
    std::vector<std::string> uids = pending.value_or(std::vector<std::string>{});
    std::sort(uids.begin(), uids.end());
    return uids;
  }
  bool Settled(const std::string& name) { return spool_->Has(Path(name), kNow - 1min); }
  // A whole capture modified `age` before kNow.
  void CaptureAged(const std::string& stem, int talkgroup, WallTime::duration age) {
    Put(stem + ".json", Sidecar(talkgroup), age);
    Put(stem + ".wav", std::string(1044, 'a'), age);
  }

  // A whole capture modified at `when`.
  void CaptureDated(const std::string& stem, int talkgroup, WallTime when) {
    CaptureAged(stem, talkgroup, kNow - when);
  }
  // Every call staged so far, sent and confirmed by the service.
  void ConfirmAll() {
    for (const std::string& uid : Pending()) {
      ASSERT_TRUE(spool_->MarkSent(uid));
      ASSERT_TRUE(spool_->Confirm(uid));
    }
  }
  // The archive's records as three days of clearing leave it: none.
  void ClearArchive() {
    fs::remove_all(tmp_ / "spool/archive");
    fs::create_directories(tmp_ / "spool/archive");
  }

  TempDir tmp_;
  std::chrono::hours backfill_{24};
  FakeClock clock_{kNow};
  std::vector<std::string> spool_lines_;
  Logger spool_log_{[this](std::string_view line) {
    spool_lines_.emplace_back(line.substr(line.find(' ') + 1));
  }};
  std::vector<std::string> lines_;
  Logger log_{[this](std::string_view line) {
    lines_.emplace_back(line.substr(line.find(' ') + 1));  // without the zone-dependent time
  }};
  std::unique_ptr<spool::Spool> spool_;
  std::unique_ptr<Sweeper> sweeper_;
};

TEST_F(SweepTest, SidecarWaitsSilentlyForAudioThatIsMissingOrStillGrowing) {
  Put("late.json", Sidecar(1));
  Put("growing.json", Sidecar(2));
  Put("growing.wav", std::string(500, 'a'), 1s);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{});
  EXPECT_FALSE(Settled("late.json"));
  EXPECT_FALSE(Settled("growing.json"));

  Put("late.wav", std::string(1044, 'a'));
  clock_.Advance(5s);  // "growing.wav" has now been quiet for 6 s
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(1), Uid(2)}));
  EXPECT_TRUE(Settled("late.json"));
  EXPECT_TRUE(Settled("growing.json"));
  EXPECT_EQ(lines_, std::vector<std::string>{});
}

TEST_F(SweepTest, AudioDatedFarAheadOfTheClockDoesNotWaitForever) {
  Capture("ahead", Sidecar(1));
  Put("ahead.wav", std::string(1044, 'a'), -1h);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{Uid(1)});
}

TEST_F(SweepTest, StagesAtMost200PerSweepAndStopsAtTheNextSidecar) {
  for (int i = 0; i < 250; ++i) Capture(fmt::format("c{:03}", i), Sidecar(1000 + i));
  // Walked after every call above: only a sweep that gets this far counts it.
  Put("z-broken.json", "{");
  Put("z-broken.wav", "a");

  sweeper_->Sweep();
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 200u);
  EXPECT_EQ(pending.back(), Uid(1199));
  EXPECT_TRUE(Settled("c199.json"));
  EXPECT_FALSE(Settled("c200.json"));
  EXPECT_EQ(sweeper_->unreadable(), 0);

  sweeper_->Sweep();
  EXPECT_EQ(Pending().size(), 250u);
  EXPECT_EQ(sweeper_->unreadable(), 1);
}

TEST_F(SweepTest, EncryptedAndShortCallsAreSettledWithoutStaging) {
  struct Case {
    const char* stem;
    std::string sidecar;
    bool staged;
  };
  const Case cases[] = {
      {"encrypted", Sidecar(1, 5, true), false},
      {"short", Sidecar(2, 0.699), false},
      {"exact", Sidecar(3, 0.7), true},
      {"negative", Sidecar(4, -1), false},
  };
  for (const Case& c : cases) Capture(c.stem, c.sidecar);
  sweeper_->Sweep();
  const auto pending = Pending();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_TRUE(Settled(std::string(c.stem) + ".json"));
    const int talkgroup = static_cast<int>(&c - cases) + 1;
    EXPECT_EQ(std::ranges::count(pending, Uid(talkgroup)), c.staged ? 1 : 0);
  }
  EXPECT_EQ(lines_, std::vector<std::string>{});
}

TEST_F(SweepTest, OnlyExactJsonNamesAreSidecarsAndNestedOnesAreFound) {
  // Made under its final name: Wine takes a rename that changes only the
  // case of a name for a rename onto itself and leaves the name as it was.
  Put("upper.JSON", "");
  Put("upper.wav", std::string(1044, 'a'));
  Put("backup.json.bak", Sidecar(1));
  Put("backup.wav", "a");
  Put("backup.json.wav", "a");
  Capture("a/b/nested", Sidecar(2));
  Put("apart/lonely.json", Sidecar(3));  // its audio is not beside it
  Put("lonely.wav", "a");
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{Uid(2)});
  EXPECT_TRUE(Settled("a/b/nested.json"));
  EXPECT_EQ(sweeper_->unreadable(), 0);
}

// Named once when first met, the file named once in the line, then
// reminded of hourly; a sidecar that newly fails is named at once.
TEST_F(SweepTest, UnreadableSidecarsAreNamedOnceThenRemindedHourly) {
  Capture("a-bad", "{\"start_time\":");
  Capture("b-bad", "[]");
  Capture("good", Sidecar(1));
  for (int sweep = 0; sweep < 3; ++sweep) {
    sweeper_->Sweep();
    clock_.Advance(5s);
  }
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with(
      "level=WARN msg=\"sidecars could not be read\" count=2 example=\"a-bad.json: "))
      << lines_[0];
  EXPECT_EQ(sweeper_->unreadable(), 2);
  EXPECT_TRUE(sweeper_->first_unreadable().starts_with("a-bad.json: "))
      << sweeper_->first_unreadable();
  EXPECT_EQ(sweeper_->first_unreadable().find("a-bad.json", 1), std::string::npos)
      << sweeper_->first_unreadable();
  EXPECT_FALSE(Settled("a-bad.json"));
  EXPECT_EQ(Pending(), std::vector<std::string>{Uid(1)});
  clock_.Advance(kUnreadableReminder);
  sweeper_->Sweep();
  EXPECT_EQ(lines_.size(), 2u);
  Capture("c-bad", "7");
  Touched("c-bad.json");
  clock_.Advance(5s);
  sweeper_->Sweep();
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_NE(lines_[2].find("count=3"), std::string::npos) << lines_[2];
}

TEST_F(SweepTest, CallAlreadyPendingIsSettledWithoutASecondCopy) {
  Capture("first/call", Sidecar(7));
  Capture("second/call", Sidecar(7));
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{Uid(7)});
  EXPECT_TRUE(Settled("first/call.json"));
  EXPECT_TRUE(Settled("second/call.json"));
  EXPECT_EQ(sweeper_->Enqueue(Path("first/call.json"), Path("first/call.wav"), kNow), false);
}

// Six calls delivered and confirmed, then a kill before the ledger's first
// write: the restart sweeps them again, and none is queued a second time.
TEST_F(SweepTest, CallsConfirmedBeforeACrashAreSettledWithoutStaging) {
  for (int tg = 1; tg <= 6; ++tg) Capture(fmt::format("call{}", tg), Sidecar(tg));
  sweeper_->Sweep();
  ASSERT_EQ(Pending().size(), 6u);
  for (int tg = 1; tg <= 6; ++tg) {
    ASSERT_TRUE(spool_->MarkSent(Uid(tg)));
    ASSERT_TRUE(spool_->Confirm(Uid(tg)));
  }
  ASSERT_EQ(corvane::testing::ReadTextFile(tmp_ / "spool/settled.json").find("call"),
            std::string::npos);  // written at the first start, without the marks
  Restart();
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{});
  for (int tg = 1; tg <= 6; ++tg) EXPECT_TRUE(Settled(fmt::format("call{}.json", tg)));
}

#ifndef _WIN32  // links need privileges there; base tests reparse points
TEST_F(SweepTest, MissingDirectoryAndLinkedDirectoriesYieldNothing) {
  sweeper_->Sweep();
  EXPECT_EQ(lines_, std::vector<std::string>{});
  EXPECT_TRUE(sweeper_->folder_missing()) << "for the status report, not the log";

  const std::string outside = tmp_ / "outside";
  fs::create_directories(outside);
  corvane::testing::WriteTextFile(outside + "/call.json", Sidecar(1));
  corvane::testing::WriteTextFile(outside + "/call.wav", std::string(1044, 'a'));
  fs::create_directories(captures());
  fs::create_directory_symlink(outside, Path("linked"));
  sweeper_->Sweep();
  EXPECT_FALSE(sweeper_->folder_missing());
  EXPECT_EQ(Pending(), std::vector<std::string>{});
  EXPECT_EQ(lines_, std::vector<std::string>{});
}

#endif

// A captures path that cannot be listed (here a file where the folder should
// be; an unreadable folder for an agent that is not root) keeps the watermark
// where it was and is said in the log, then reminded of hourly, and anew
// after it could be read again.
TEST_F(SweepTest, ACapturesFolderThatCannotBeExaminedHoldsTheWatermarkAndIsNamed) {
  Capture("old", Sidecar(1));
  sweeper_->Sweep();
  const WallTime watermark = spool_->SettledWatermark();
  const std::string warning =
      "level=WARN msg=\"the captures folder cannot be examined in full; captures there wait until "
      "it can be read\" path=" +
      captures();
  const auto warned = [&] {
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.starts_with(warning); });
  };
  fs::rename(captures(), tmp_ / "away");
  corvane::testing::WriteTextFile(captures(), "not a folder");
  for (int sweep = 0; sweep < 3; ++sweep) {
    clock_.Advance(5s);
    sweeper_->Sweep();
  }
  EXPECT_EQ(warned(), 1) << fmt::format("{}", fmt::join(lines_, "\n"));
  EXPECT_EQ(spool_->SettledWatermark(), watermark);
  clock_.Advance(kUnreadableReminder);
  sweeper_->Sweep();
  EXPECT_EQ(warned(), 2);
  EXPECT_EQ(spool_->SettledWatermark(), watermark);
  // Readable again: the captures that waited are sent, and a new episode is said at once.
  fs::remove(captures());
  fs::rename(tmp_ / "away", captures());
  CaptureAged("meanwhile", 2, 30min);
  clock_.Advance(5s);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(1), Uid(2)}));
  fs::rename(captures(), tmp_ / "away");
  corvane::testing::WriteTextFile(captures(), "not a folder");
  clock_.Advance(5s);
  sweeper_->Sweep();
  EXPECT_EQ(warned(), 3);
}

TEST_F(SweepTest, CallThatCannotBeQueuedStaysUnsettled) {
  Capture("call", Sidecar(1));
  // A directory where the audio is staged makes every Add fail.
  fs::create_directories(tmp_ / ("spool/pending/" + Uid(1) + ".wav.partial"));
  sweeper_->Sweep();
  EXPECT_FALSE(Settled("call.json"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(
      lines_[0].starts_with("level=ERROR msg=\"could not queue a call\" "
                            "uid=rec:sys:1:1700000000000 err="))
      << lines_[0];
}

// Recorder names begin with the talkgroup, not the time: a walk in name
// order meets new captures before old ones.
TEST_F(SweepTest, OlderCapturesMetAfterNewerOnesAreStillSent) {
  CaptureAged("1001-new", 1001, 1min);
  CaptureAged("2002-old", 2002, 3h);  // recorded during an outage
  CaptureAged("3003-older", 3003, 20h);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(1001), Uid(2002), Uid(3003)}));

  ASSERT_TRUE(spool_->FlushSettled(spool::Flush::kForce));
  Restart();  // what was settled stays settled
  EXPECT_TRUE(spool_->Has(Path("1001-new.json"), kNow - 1min));
  EXPECT_TRUE(spool_->Has(Path("2002-old.json"), kNow - 3h));
  EXPECT_TRUE(spool_->Has(Path("3003-older.json"), kNow - 20h));
}

TEST_F(SweepTest, ABacklogBeyondTheLimitIsSentWhateverItsNameOrder) {
  // c000 is the newest and c249 the oldest, more than four hours back.
  for (int i = 0; i < 250; ++i) CaptureAged(fmt::format("c{:03}", i), 1000 + i, 1min * (i + 1));
  sweeper_->Sweep();
  EXPECT_EQ(Pending().size(), 200u);
  sweeper_->Sweep();
  EXPECT_EQ(Pending().size(), 250u);
  EXPECT_TRUE(spool_->Has(Path("c249.json"), kNow - 250min));
}

TEST_F(SweepTest, AnUnsettledCaptureHoldsTheWatermarkBack) {
  Put("old.json", Sidecar(1), 5h);  // its audio comes late
  CaptureAged("new", 2, 1min);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{Uid(2)});

  Put("old.wav", std::string(1044, 'a'), 5h);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(1), Uid(2)}));
}

// After an outage longer than a day the backlog is older than the hold; the
// hold must count from the failure, not from the capture's time.
TEST_F(SweepTest, AnOldCaptureWhoseStagingFailsIsHeldUntilItCanBeSent) {
  CaptureAged("old", 1, 30h);
  CaptureAged("new", 2, 1min);
  corvane::testing::WriteTextFile(tmp_ / "spool/settled.json", R"({"watermark":0,"recent":{}})");
  Restart();  // a ledger last written before the outage
  // A directory where the audio is staged makes every Add fail, as a full
  // disk would.
  const fs::path blocker = tmp_ / ("spool/pending/" + Uid(1) + ".wav.partial");
  fs::create_directories(blocker);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{Uid(2)});
  ASSERT_TRUE(spool_->FlushSettled(spool::Flush::kForce));
  Restart();
  clock_.Advance(1h);
  sweeper_->Sweep();
  EXPECT_FALSE(spool_->Has(Path("old.json"), kNow - 30h));

  fs::remove(blocker);  // the disk recovered
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(1), Uid(2)}));
}

TEST_F(SweepTest, ACaptureUnsettledForADayIsGivenUpByNameOnce) {
  corvane::testing::WriteTextFile(tmp_ / "spool/settled.json", R"({"watermark":0,"recent":{}})");
  Restart();
  Capture("bad", R"({"start_time":1700000000,"talkgroup":1,"encrypted":"yes"})");
  CaptureAged("new", 2, 1min);
  sweeper_->Sweep();
  ASSERT_TRUE(spool_->FlushSettled(spool::Flush::kForce));
  Restart();  // the hold's start survives a restart
  lines_.clear();
  clock_.Advance(23h);
  sweeper_->Sweep();
  EXPECT_FALSE(spool_->Has(Path("bad.json"), kNow - 1min));
  for (const std::string& line : lines_) EXPECT_FALSE(line.starts_with("level=ERROR")) << line;

  clock_.Advance(1h);
  lines_.clear();
  sweeper_->Sweep();
  sweeper_->Sweep();
  const auto errors = std::ranges::count_if(
      lines_, [](const std::string& line) { return line.starts_with("level=ERROR"); });
  ASSERT_EQ(errors, 1);
  EXPECT_NE(
      std::ranges::find(lines_,
                        "level=ERROR msg=\"capture given up after a day unsettled, it will not be "
                        "sent -- to send it, mend it and give its sidecar a current modification "
                        "time\" path=" +
                            Path("bad.json") +
                            " reason=\"its sidecar cannot be read\" since=2027-01-15T08:00:00Z\n"),
      lines_.end());
}

// A clock moved forward a day does not give up a capture that began to wait
// seconds before: a hold that began in this run must last its day on the
// steady clock too.
TEST_F(SweepTest, AClockMovedForwardGivesNoCaptureUpEarly) {
  Capture("bad", R"({"start_time":1700000000,"talkgroup":1,"encrypted":"yes"})");
  sweeper_->Sweep();
  clock_.Set(clock_.Now() + 30h);
  lines_.clear();
  sweeper_->Sweep();
  for (const std::string& line : lines_) EXPECT_FALSE(line.starts_with("level=ERROR")) << line;
  clock_.Advance(24h);
  sweeper_->Sweep();
  EXPECT_EQ(std::ranges::count_if(lines_,
                                  [](const std::string& line) {
                                    return line.starts_with(
                                        "level=ERROR msg=\"capture given up after a day");
                                  }),
            1);
}

// A run with the clock a day ahead leaves the watermark ahead once the clock
// is put right; new captures must not all count as settled.
TEST_F(SweepTest, AWatermarkAheadOfTheClockIsPulledBackWithAWarning) {
  clock_.Advance(24h);
  CaptureAged("a-then", 1, -24h + 1min);
  sweeper_->Sweep();
  ASSERT_TRUE(spool_->FlushSettled(spool::Flush::kForce));
  clock_.Set(kNow);  // corrected while running
  CaptureAged("b-now", 2, 1min);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(1), Uid(2)}));
  const std::vector<std::string> warned{
      "level=WARN msg=\"the settled record is ahead of the clock -- the clock was wrong; "
      "captures since then are looked at again\" watermark=2027-01-16T05:59:00Z "
      "now=2027-01-15T08:00:00Z\n"};
  EXPECT_EQ(spool_lines_, warned);

  // Written at once: a crash now cannot bring the wrong watermark back.
  spool_lines_.clear();
  Restart();
  EXPECT_EQ(spool_lines_, std::vector<std::string>{});

  // The same found at opening, in a file written while the clock was ahead.
  sweeper_.reset();
  spool_.reset();
  corvane::testing::WriteTextFile(tmp_ / "spool/settled.json",
                                  R"({"watermark":1800079140,"recent":{}})");
  Restart();
  EXPECT_EQ(spool_lines_, warned);
  CaptureAged("c-later", 3, 1min);
  sweeper_->Sweep();
  EXPECT_EQ(Pending().size(), 3u);
}

#ifndef _WIN32  // the creation time under Wine is whatever it derives from the host
// A status-change time cannot be set, so this test runs its clock at the real
// time: a file written now is one that arrived now.
TEST_F(SweepTest, ACaptureMovedInWithAnOldTimeIsNamedOnceNotSent) {
  const WallTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  clock_.Set(now);
  corvane::testing::WriteTextFile(
      tmp_ / "spool/settled.json",
      fmt::format(R"({{"watermark":{},"recent":{{}}}})",
                  std::chrono::floor<std::chrono::seconds>(now - 1h).time_since_epoch().count()));
  Restart();
  const auto write = [&](const std::string& stem, int talkgroup, WallTime modified) {
    for (const auto& [ext, text] :
         {std::pair{".json", Sidecar(talkgroup)}, std::pair{".wav", std::string(1044, 'a')}}) {
      corvane::testing::WriteTextFile(Path(stem + ext), text);
      corvane::testing::SetModifiedTime(Path(stem + ext), modified);
    }
  };
  write("new", 1, now - 1min);
  write("restored-a", 2, now - 30h);  // "cp -p" from an archive
  write("restored-b", 3, now - 5h);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{Uid(1)});
  EXPECT_EQ(lines_,
            std::vector<std::string>{
                "level=WARN msg=\"sidecars dated before the settled record's watermark were "
                "passed over unread -- if one was never sent, give it a current "
                "modification time\" count=2 example=" +
                Path("restored-a.json") + "\n"});
  lines_.clear();
  sweeper_->Sweep();  // said once while the agent runs
  clock_.Advance(kFullWalkEvery);
  sweeper_->Sweep();
  EXPECT_EQ(lines_, std::vector<std::string>{});

  // Given a current modification time, it is sent.
  corvane::testing::SetModifiedTime(Path("restored-b.json"), clock_.Now() - 10s);
  Touched("restored-b.json");
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(1), Uid(3)}));
}
#endif

#ifndef _WIN32
// An attribute change (chmod -R, chown, a hard-link backup) moves the
// status-change time of captures long delivered: no warning for those.
TEST_F(SweepTest, CapturesWhoseCallsWereSentAreNotReportedAsPassedOver) {
  const WallTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  clock_.Set(now);
  corvane::testing::WriteTextFile(
      tmp_ / "spool/settled.json",
      fmt::format(R"({{"watermark":{},"recent":{{}}}})",
                  std::chrono::floor<std::chrono::seconds>(now - 1h).time_since_epoch().count()));
  Restart();
  ASSERT_TRUE(*spool_->Add(
      Uid(2),
      boost::json::object{{"callUid", "rec:sys:2:1700000000000"},
                          {"audio",
                           {{"byteLength", 1044},
                            {"sha256", *Sha256Hex(std::vector<std::byte>(1044, std::byte{'a'}))}}}},
      std::vector<std::byte>(1044)));
  ASSERT_TRUE(spool_->MarkSent(Uid(2)));
  ASSERT_TRUE(spool_->Confirm(Uid(2)));
  for (const auto& [stem, talkgroup] : {std::pair{"delivered", 2}, std::pair{"unknown", 3}}) {
    for (const auto& [ext, text] :
         {std::pair{".json", Sidecar(talkgroup)}, std::pair{".wav", std::string(1044, 'a')}}) {
      corvane::testing::WriteTextFile(Path(std::string(stem) + ext), text);
      corvane::testing::SetModifiedTime(Path(std::string(stem) + ext), now - 5h);
    }
  }
  sweeper_->Sweep();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("count=1 example=" + Path("unknown.json")), std::string::npos)
      << lines_[0];
}
#endif

// With "sent" filling a small budget, new captures are not settled: they
// wait, named, and go once a confirmation frees room.
TEST_F(SweepTest, CapturesWaitUnsettledAndNamedWhileTheSpoolHasNoRoom) {
  sweeper_.reset();
  spool_.reset();
  // Room for one call of these, envelope and audio, not two.
  auto spool = spool::Spool::New(tmp_ / "spool", 2000, 24h, spool_log_, clock_);
  ASSERT_TRUE(spool) << spool.error().text();
  spool_ = std::move(*spool);
  sweeper_ = std::make_unique<Sweeper>(
      SweepSettings{.captures_dir = captures(), .source_id = "rec", .min_duration_ms = 700},
      *spool_, log_, clock_);
  Capture("a", Sidecar(1));
  sweeper_->Sweep();
  ASSERT_TRUE(spool_->MarkSent(Uid(1)));
  Capture("b", Sidecar(2));
  Capture("c", Sidecar(3));
  clock_.Advance(5s);
  sweeper_->Sweep();
  clock_.Advance(5s);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{});
  EXPECT_FALSE(Settled("b.json"));
  EXPECT_FALSE(Settled("c.json"));
  EXPECT_EQ(sweeper_->waiting_for_room(), 2);
  std::string said;
  for (const std::string& line : lines_) said += line;
  EXPECT_NE(said.find("spool full, new captures wait for room"), std::string::npos) << said;
  EXPECT_NE(said.find("maxBytes=2000"), std::string::npos) << said;
  for (const char* name : {"b.json", "c.json"}) {
    EXPECT_NE(said.find("capture waits for room in the spool\" path=" + Path(name)),
              std::string::npos)
        << said;
  }
  EXPECT_EQ(
      std::count_if(lines_.begin(), lines_.end(),
                    [](const std::string& l) { return l.find("spool full") != std::string::npos; }),
      1);
  ASSERT_TRUE(spool_->Confirm(Uid(1)));
  clock_.Advance(5s);
  sweeper_->Sweep();
  // Both are queued; the budget holds one call, so the later takes the
  // earlier's place and the earlier is dropped (by name, as every drop is).
  EXPECT_EQ(Pending().size(), 1u);
  EXPECT_TRUE(Settled("b.json"));
  EXPECT_TRUE(Settled("c.json"));
  EXPECT_EQ(sweeper_->waiting_for_room(), 0);
}

// Two recordings under one call UID: the second waits, named, until the
// first has left "pending" and "sent", then is staged.
TEST_F(SweepTest, ASecondRecordingUnderOneUidWaitsForTheFirst) {
  Capture("first", Sidecar(7));
  Put("second.json", Sidecar(7));
  Put("second.wav", std::string(1044, 'b'));
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{Uid(7)});
  EXPECT_FALSE(Settled("second.json"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("another recording with the same call UID"), std::string::npos);
  EXPECT_NE(lines_[0].find("path=" + Path("second.json")), std::string::npos) << lines_[0];
  ASSERT_TRUE(spool_->MarkSent(Uid(7)));
  clock_.Advance(5s);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{});
  ASSERT_TRUE(spool_->Confirm(Uid(7)));
  clock_.Advance(5s);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{Uid(7)});
  EXPECT_TRUE(Settled("second.json"));
  EXPECT_EQ(lines_.size(), 1u);
}

// The clock set back while calls wait in "sent" for "processed", and while
// others are confirmed under a day folder far from today's: none is staged
// again, and a capture written since is found.
TEST_F(SweepTest, AClockSetBackStagesNoCallSentOrConfirmedAgain) {
  for (int tg = 1; tg <= 4; ++tg) Capture(fmt::format("call{}", tg), Sidecar(tg));
  sweeper_->Sweep();
  for (int tg = 1; tg <= 4; ++tg) ASSERT_TRUE(spool_->MarkSent(Uid(tg)));
  ASSERT_TRUE(spool_->Confirm(Uid(1)));
  ASSERT_TRUE(spool_->Confirm(Uid(2)));
  clock_.Advance(5s);
  clock_.Set(kNow + 96h);
  for (int tg = 5; tg <= 6; ++tg) Capture(fmt::format("call{}", tg), Sidecar(tg));
  for (int tg = 5; tg <= 6; ++tg) {
    corvane::testing::SetModifiedTime(Path(fmt::format("call{}.json", tg)), clock_.Now() - 1min);
    corvane::testing::SetModifiedTime(Path(fmt::format("call{}.wav", tg)), clock_.Now() - 1min);
  }
  Touched("call5.json");
  clock_.Advance(5s);
  sweeper_->Sweep();
  ASSERT_EQ(Pending(), (std::vector<std::string>{Uid(5), Uid(6)}));
  ASSERT_TRUE(spool_->MarkSent(Uid(5)));
  ASSERT_TRUE(spool_->Confirm(Uid(5)));
  // Put right: three hours behind where it was, with calls still in "sent".
  clock_.Set(kNow - 3h);
  Capture("late", Sidecar(9));
  corvane::testing::SetModifiedTime(Path("late.json"), clock_.Now());
  corvane::testing::SetModifiedTime(Path("late.wav"), clock_.Now() - 1min);
  Touched("late.json");
  clock_.Advance(5s);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(6), Uid(9)}));
  Restart();  // and once more at opening, with the sent calls reclaimed
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(3), Uid(4), Uid(6), Uid(9)}));
}

// A recorder names a capture by its talkgroup and start second, so once the
// clock is set back it can write a name again: that is another recording,
// and is sent. The same capture written again with another time is not.
TEST_F(SweepTest, ANameWrittenAgainAfterTheClockWasSetBackIsAnotherCapture) {
  CaptureDated("5000-1", 1, kNow - 1min);
  sweeper_->Sweep();
  ConfirmAll();
  clock_.Set(kNow - 40s);
  Rewrite("5000-1.wav", std::string(2000, 'b'), 0s);
  Rewrite("5000-1.json", Sidecar(1), 0s);
  Touched("5000-1.json");
  clock_.Advance(5s);
  sweeper_->Sweep();
  ASSERT_EQ(Pending(), std::vector<std::string>{Uid(1)});

  ConfirmAll();
  Rewrite("5000-1.json", Sidecar(1), 0s);  // touched again, the same recording
  Touched("5000-1.json");
  clock_.Advance(5s);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{});
}

#ifndef _WIN32  // the creation time under Wine is whatever it derives from the host
// A box that boots ten days behind (no hardware clock, no time yet), after
// calls confirmed so long ago that the archive no longer holds them: none is
// sent again, and what is written while the clock is wrong, part put right
// and right again is sent.
//
// A file's status-change time cannot be set, so the clock starts at the real
// time: a capture written now arrived now, under the clock of its date.
TEST_F(SweepTest, AStartWithTheClockDaysBehindSendsNothingAgainAndMissesNothingNew) {
  sweeper_.reset();
  spool_.reset();
  fs::remove(tmp_ / "spool/settled.json");
  const WallTime real = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  clock_.Set(real);
  Restart();
  for (int tg = 1; tg <= 3; ++tg) CaptureDated(fmt::format("old{}", tg), tg, real - 1min);
  sweeper_->Sweep();
  ConfirmAll();
  clock_.Advance(3h);  // a later call moves the watermark past the first ones
  CaptureDated("old4", 4, clock_.Now() - 1min);
  sweeper_->Sweep();
  ConfirmAll();
  ASSERT_TRUE(spool_->FlushSettled(spool::Flush::kForce));
  ClearArchive();

  clock_.Set(real - 240h);
  Restart();
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{});

  CaptureDated("wrong", 11, clock_.Now() - 1min);
  clock_.Advance(5s);
  sweeper_->Sweep();
  clock_.Set(real - 120h);  // half put right
  CaptureDated("half", 12, clock_.Now() - 1min);
  clock_.Advance(5s);
  sweeper_->Sweep();
  clock_.Set(real + 3h + 10min);  // right
  CaptureDated("right", 13, clock_.Now() - 1min);
  clock_.Advance(5s);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(11), Uid(12), Uid(13)}));
  Restart();
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(11), Uid(12), Uid(13)}));
}
#endif

// Nothing is swept during an outage, but the agent still looks at the clock:
// a capture written while the clock stood three hours back is sent once the
// service is back, although the clock was put right before that.
TEST_F(SweepTest, AClockSetBackAndPutRightDuringAnOutageMissesNothingWrittenMeanwhile) {
  CaptureDated("before", 1, kNow - 1min);
  sweeper_->Sweep();
  ConfirmAll();
  clock_.Advance(5s);
  clock_.Set(kNow - 3h);
  sweeper_->CheckClock();
  CaptureDated("meanwhile", 2, clock_.Now());
  clock_.Advance(5s);
  sweeper_->CheckClock();
  clock_.Set(kNow + 1min);
  clock_.Advance(5s);
  sweeper_->CheckClock();
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{Uid(2)});
}

// A watermark left only minutes ahead of the clock once it is put right (a
// clock run two hours ahead), and a second step back soon after a first:
// what is written under the clock as it now stands is found.
TEST_F(SweepTest, AWatermarkJustAheadOfTheClockStillLetsNewCapturesThrough) {
  clock_.Set(kNow + 2h + 4min);
  CaptureDated("ahead", 1, clock_.Now() - 10s);
  clock_.Advance(5s);
  sweeper_->Sweep();
  ASSERT_GT(spool_->SettledWatermark(), kNow);
  clock_.Set(kNow);
  CaptureDated("right", 2, clock_.Now());
  clock_.Advance(5s);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(1), Uid(2)}));

  clock_.Set(clock_.Now() - 3h);
  clock_.Advance(5s);
  sweeper_->CheckClock();
  clock_.Advance(6s);
  clock_.Set(clock_.Now() - 7min);
  CaptureDated("second-step", 3, clock_.Now());
  clock_.Advance(5s);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(1), Uid(2), Uid(3)}));
}

// The clock put right while the agent was stopped, for longer than the
// backfill window: what the recorder wrote meanwhile is found at the start.
TEST_F(SweepTest, AClockPutRightWhileStoppedMissesNothingWrittenDuringTheStop) {
  clock_.Set(kNow + 30h);
  CaptureDated("ahead", 1, clock_.Now() - 1min);
  clock_.Advance(5s);
  sweeper_->Sweep();
  ConfirmAll();
  ASSERT_TRUE(spool_->FlushSettled(spool::Flush::kForce));
  clock_.Set(kNow);
  CaptureDated("stopped", 2, kNow - 30h);  // the backfill window here is 24 h
  Restart();
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{Uid(2)});
}

std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Dates an archived call's files as the clock of its staging did.
void DateArchived(const std::string& archive, const std::string& uid, WallTime when) {
  for (const auto& entry : fs::recursive_directory_iterator(archive)) {
    if (entry.path().stem().string() == uid) {
      corvane::testing::SetModifiedTime(entry.path().string(), when);
    }
  }
}

// A box whose clock starts hours behind (a clock kept in local time): the
// look back at the start reaches no further than the archive holds confirmed
// calls, so a call confirmed days before, its archive files cleared since,
// is not sent again; nor with a backfill window longer than the archive
// keeps.
TEST_F(SweepTest, AStartWithTheClockHoursBehindSendsNoCallConfirmedDaysBefore) {
  struct Case {
    std::chrono::hours backfill;
    std::chrono::hours confirmed_before;
    std::chrono::hours behind;
  };
  for (const Case& c : {Case{24h, 75h, 5h}, Case{240h, 84h, 5h}}) {
    SCOPED_TRACE(c.backfill.count());
    sweeper_.reset();
    spool_.reset();
    fs::remove_all(tmp_ / "spool");  // a site that began days ago
    fs::remove_all(captures());
    backfill_ = c.backfill;
    clock_.Set(kNow - c.confirmed_before);
    Restart();
    CaptureDated("old", 1, clock_.Now() - 1min);
    sweeper_->Sweep();
    ConfirmAll();
    DateArchived(tmp_ / "spool/archive", Uid(1), clock_.Now() - 1min);
    clock_.Set(kNow - 1h);
    CaptureDated("recent", 2, clock_.Now() - 1min);
    clock_.Advance(5s);
    sweeper_->Sweep();
    ConfirmAll();
    DateArchived(tmp_ / "spool/archive", Uid(2), clock_.Now() - 1min);
    clock_.Advance(kFullWalkEvery);
    sweeper_->Sweep();  // a full walk: the watermark passes the first call
    clock_.Set(kNow);
    ASSERT_TRUE(spool_->PruneArchive(72h));
    ASSERT_TRUE(spool_->FlushSettled(spool::Flush::kForce));

    clock_.Set(kNow - c.behind);
    Restart();
    sweeper_->Sweep();
    EXPECT_EQ(Pending(), std::vector<std::string>{});
  }
}

// A start four hundred days behind, put right while running: the archive is
// still cleared on time, not kept for as long as the clock was wrong.
TEST_F(SweepTest, AStartWithTheClockFarBehindLeavesTheArchivePrunedOnTime) {
  CaptureDated("call", 1, kNow - 1min);
  sweeper_->Sweep();
  ConfirmAll();
  DateArchived(tmp_ / "spool/archive", Uid(1), kNow - 1min);
  clock_.Set(kNow - 400 * 24h);
  Restart();
  ASSERT_TRUE(spool_->PruneArchive(72h));
  clock_.Advance(5s);
  clock_.Set(kNow + 10min);  // the time arrives
  ASSERT_TRUE(spool_->PruneArchive(72h));
  EXPECT_EQ(FilesUnder(tmp_ / "spool/archive").size(), 2u);
  clock_.Advance(73h);
  ASSERT_TRUE(spool_->PruneArchive(72h));
  EXPECT_EQ(FilesUnder(tmp_ / "spool/archive"), std::vector<std::string>{});
}

// A clock run four days ahead must not clear the archive of calls confirmed
// minutes before: once it is put right, their captures are looked at again
// and only the archive says they were delivered. The archive is still cleared
// once the time has really passed.
TEST_F(SweepTest, AClockRunAheadKeepsTheArchiveOfCallsItMayMeetAgain) {
  CaptureDated("call", 1, kNow - 1min);
  sweeper_->Sweep();
  ConfirmAll();
  const auto archived = [this] {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(tmp_ / "spool/archive")) {
      if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  for (const auto& entry : fs::recursive_directory_iterator(tmp_ / "spool/archive")) {
    if (entry.is_regular_file())
      corvane::testing::SetModifiedTime(entry.path().string(), kNow - 1min);
  }
  const std::vector<std::string> kept{Uid(1) + ".json", Uid(1) + ".wav"};
  ASSERT_TRUE(spool_->PruneArchive(72h));
  ASSERT_EQ(archived(), kept);

  clock_.Advance(5s);
  clock_.Set(kNow + 96h);
  ASSERT_TRUE(spool_->PruneArchive(72h));
  EXPECT_EQ(archived(), kept);
  Restart();  // under the clock still ahead
  ASSERT_TRUE(spool_->PruneArchive(72h));
  EXPECT_EQ(archived(), kept);

  clock_.Set(kNow + 10min);  // put right while stopped
  Restart();
  ASSERT_TRUE(spool_->PruneArchive(72h));
  EXPECT_EQ(archived(), kept);
  Restart();
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), std::vector<std::string>{});
  ASSERT_TRUE(spool_->PruneArchive(72h));
  EXPECT_EQ(archived(), kept);
  clock_.Advance(73h);
  ASSERT_TRUE(spool_->PruneArchive(72h));
  EXPECT_EQ(archived(), std::vector<std::string>{});

  // Set back ten days and put right again: the archive is cleared on time,
  // not days late.
  const std::string later = tmp_ / "spool/archive/later.json";
  corvane::testing::WriteTextFile(later, "{}");
  corvane::testing::SetModifiedTime(later, clock_.Now() - 1min);
  clock_.Set(clock_.Now() - 240h);
  ASSERT_TRUE(spool_->PruneArchive(72h));
  clock_.Advance(5s);
  clock_.Set(clock_.Now() + 240h);
  ASSERT_TRUE(spool_->PruneArchive(72h));
  EXPECT_EQ(archived(), std::vector<std::string>{"later.json"});
  clock_.Advance(73h);
  ASSERT_TRUE(spool_->PruneArchive(72h));
  EXPECT_EQ(archived(), std::vector<std::string>{});
}

TEST_F(SweepTest, CaptureDatedInTheFutureIsSentOnceAndSilencesNothing) {
  CaptureAged("a-ahead", 1, -24h);  // a recorder clock a day fast
  CaptureAged("b-now", 2, 1min);
  sweeper_->Sweep();
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(1), Uid(2)}));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "level=WARN msg=\"capture is dated in the future -- check the recorder's clock\" "
            "path=a-ahead.json modified=2027-01-16T08:00:00Z\n");

  clock_.Advance(1h);  // captures of the next hours are still found
  CaptureAged("c-later", 3, -30min);
  sweeper_->Sweep();
  EXPECT_EQ(Pending().size(), 3u);
}

// Folders are remembered only once quiet for a few seconds, so each case
// lets the test clock run on before the sweep that would remember them.
TEST_F(SweepTest, SettledFoldersArePassedOverUntilTheyChangeAndWalkedInFullNowAndThen) {
  CaptureAged("old/2002-old", 2002, 5h);
  CaptureAged("day/1001-new", 1001, 1min);
  sweeper_->Sweep();
  clock_.Advance(10s);
  sweeper_->Sweep();  // remembers both folders with their sidecars settled
  EXPECT_EQ(Pending().size(), 2u);

  // Below the watermark now and out of the recent list: a sidecar rewritten
  // in place leaves its folder's times alone, so only a listing sees it.
  Rewrite("old/2002-old.json", Sidecar(9), 30s);
  CaptureAged("day/3003-added", 3003, 1min);  // an added entry moves the folder's times
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(1001), Uid(2002), Uid(3003)}));

  clock_.Advance(kFullWalkEvery);
  sweeper_->Sweep();
  EXPECT_EQ(Pending().size(), 4u);
  EXPECT_EQ(std::ranges::count(Pending(), Uid(9)), 1);
}

TEST_F(SweepTest, AFolderWithAWaitingCallIsLookedAtEverySweepAndHoldsTheWatermark) {
  CaptureAged("old/late", 1, 5h);
  CaptureAged("new/now", 2, 1min);
  Capture("new/bad", "{");
  clock_.Advance(10s);
  // Audio still being written in place, and an unreadable sidecar.
  Rewrite("old/late.wav", std::string(2000, 'a'), 0s);
  for (int sweep = 0; sweep < 3; ++sweep) {
    SCOPED_TRACE(sweep);
    sweeper_->Sweep();
    EXPECT_EQ(Pending(), std::vector<std::string>{Uid(2)});
    EXPECT_EQ(sweeper_->unreadable(), 1);
    EXPECT_FALSE(spool_->Has(Path("old/late.json"), kNow - 5h));
    clock_.Advance(1s);
  }
  clock_.Advance(5s);
  sweeper_->Sweep();
  EXPECT_EQ(Pending(), (std::vector<std::string>{Uid(1), Uid(2)}));
}

TEST_F(SweepTest, TheLimitStopsTheWalkAtAPassedOverFolderAsAtItsFirstSidecar) {
  CaptureAged("m/settled", 1, 1min);
  sweeper_->Sweep();
  clock_.Advance(10s);
  sweeper_->Sweep();
  for (int i = 0; i < 200; ++i) Capture(fmt::format("a/c{:03}", i), Sidecar(1000 + i));
  Capture("z/after", Sidecar(2));
  sweeper_->Sweep();
  EXPECT_EQ(Pending().size(), 201u);
  EXPECT_EQ(std::ranges::count(Pending(), Uid(2)), 0);
  sweeper_->Sweep();
  EXPECT_EQ(std::ranges::count(Pending(), Uid(2)), 1);
}

}  // namespace
}  // namespace corvane::agent
