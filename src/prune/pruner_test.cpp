/*
 * Runs the pruner over real files in a temporary directory, with a fake spool and a fixed clock,
 * and checks the counters, the files left behind and the log text. A test writes captures with
 * chosen ages, sets what the spool holds and has archived, then calls Run on a Pruner from Make.
 * The fixture owns the spool, logger and clock that this Pruner refers to. Expected byte counts
 * have to be taken before the run, since the files are gone after it. LogRun is tested apart, on
 * hand-made results.
 */
#include "prune/pruner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "support/process.hpp"

namespace corvane::prune {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// File times are set relative to this moment, which the fake clock also reports, so ages are
// exact: with 7 days allowed, a file aged 7 * kDay lies right on the cutoff.
const WallTime kNow = WallTime(std::chrono::seconds(1'800'000'000));
constexpr auto kDay = hours(24);
// The audio that Capture writes unless told otherwise.
const std::string kAudio(1000, 'a');

// A spool answered from plain members that the tests fill in. Only Confirmed and Holding raise
// `calls`, even when they are set to fail; it is mutable because both are const. Archive keeps
// `confirmed` and `archived` in step, whereas setting `confirmed` alone makes a call confirmed
// with no recording to match.
class FakeSpool final : public SpoolView {
 public:
  Result<std::set<std::string>> Confirmed() const override {
    ++calls;
    if (confirmed_error) return Fail(Error(*confirmed_error));
    return confirmed;
  }
  Result<std::set<std::string>> Holding() const override {
    ++calls;
    if (holding_error) return Fail(Error(*holding_error));
    return holding;
  }
  std::vector<std::string> ArchivedAudio(const std::string& uid) const override {
    auto found = archived.find(uid);
    return found == archived.end() ? std::vector<std::string>() : found->second;
  }
  bool Settled(const std::string& sidecar_path, WallTime) const override {
    return !unsettled.contains(sidecar_path);
  }
  // Confirms the call `uid` with a recording of this audio.
  void Archive(const std::string& uid, const std::string& audio) {
    confirmed.insert(uid);
    archived[uid].push_back(std::to_string(audio.size()) + "/" +
                            *Sha256Hex(std::as_bytes(std::span(audio.data(), audio.size()))));
  }
  std::set<std::string> confirmed, holding, unsettled;
  std::map<std::string, std::vector<std::string>> archived;
  std::optional<std::string> confirmed_error, holding_error;
  mutable int calls = 0;
};

// A log line less its leading "time=..." attribute, which depends on the zone.
std::string WithoutTime(std::string_view line) {
  // "time=... level=INFO ..." becomes "level=INFO ...". In a line without a space, find returns
  // npos, and adding 1 wraps to 0, so the whole line is kept.
  return std::string(line.substr(line.find(' ') + 1));
}

// The file-safe UID of the call that Capture(stem, talkgroup) writes.
std::string UidFor(int talkgroup) {
  // "rec" is the source_id that Make sets and "sys" the short_name in the sidecar; the start time
  // of 1700000000 seconds appears in milliseconds. Only the talkgroup varies, so two captures with
  // the same talkgroup share a UID whatever their stems.
  return "rec_sys_" + std::to_string(talkgroup) + "_1700000000000";
}

class PrunerTest : public ::testing::Test {
 protected:
  ::corvane::testing::TempDir tmp_;
  void SetUp() override { dir_ = tmp_.path(); }

  std::string Path(const std::string& name) const { return tmp_ / name; }
  void WriteFile(const std::string& name, const std::string& text, hours age) {
    fs::create_directories(fs::path(Path(name)).parent_path());
    std::ofstream(Path(name)) << text;
    // The temporary stream above is closed at the end of its statement, so the text is already
    // written out and cannot move the modification time set here.
    fs::last_write_time(Path(name), fs::file_time_type::clock::from_sys(kNow - age));
  }
  // A sidecar of `talkgroup` with 1000 bytes of audio (unless `audio` is
  // false), both modified `age` ago.
  void Capture(const std::string& stem, int talkgroup, hours age, bool audio = true) {
    WriteFile(stem + ".json",
              R"({"start_time":1700000000,"short_name":"sys","call_length":2,"talkgroup":)" +
                  std::to_string(talkgroup) + "}",
              age);
    if (audio) WriteFile(stem + ".wav", kAudio, age);
  }
  // The audio must be passed as a std::string. A string literal would choose the bool overload,
  // because a pointer converts to bool before it converts to a class type, and the default audio
  // would be written instead.
  void Capture(const std::string& stem, int talkgroup, hours age, const std::string& audio) {
    Capture(stem, talkgroup, age, false);
    WriteFile(stem + ".wav", audio, age);
  }
  std::int64_t SizeOf(const std::string& name) const {
    return static_cast<std::int64_t>(fs::file_size(Path(name)));
  }
  // The default age of 7 days is the limit that the ages in the tests are chosen around.
  Pruner Make(std::string mode, std::chrono::system_clock::duration max_age = 7 * kDay) {
    return Pruner(PrunerSettings{.captures_dir = dir_.string(),
                                 .mode = std::move(mode),
                                 .max_age = max_age,
                                 .source_id = "rec"},
                  spool_, log_, clock_);
  }

  fs::path dir_;
  FakeSpool spool_;
  // Declared before log_, whose callback appends to it.
  std::string logged_;
  Logger log_{[this](std::string_view line) { logged_ += WithoutTime(line); }};
  FakeClock clock_{kNow};
};

TEST_F(PrunerTest, NeverAndEmptyModeTouchNothingNotEvenTheSpool) {
  // At 100 days this capture is far past the age limit, so mode "age" would have deleted it.
  Capture("old", 1, 100 * kDay);
  spool_.confirmed = {UidFor(1)};
  for (const char* mode : {"never", ""}) {
    SCOPED_TRACE(mode);
    auto run = Make(mode).Run();
    ASSERT_TRUE(run);
    EXPECT_EQ(*run, Stats{});
  }
  EXPECT_EQ(spool_.calls, 0);
  EXPECT_TRUE(fs::exists(Path("old.json")));
  EXPECT_TRUE(fs::exists(Path("old.wav")));
}

TEST_F(PrunerTest, ProcessedDeletesConfirmedCapturesWhateverTheirAge) {
  Capture("young", 1, hours(0));
  Capture("nested/deep/call", 2, hours(1));
  Capture("held", 3, 30 * kDay);     // confirmed once, but queued again
  Capture("unknown", 4, 30 * kDay);  // never queued, or cleared from the archive
  // Another recording under a confirmed call's UID, not yet dealt with.
  Capture("same-uid", 1, hours(0));
  WriteFile("broken.json", "{not json", 30 * kDay);
  WriteFile("lonely.wav", "audio without sidecar", 30 * kDay);
  // Call 3 is archived as well as held, so only the held check keeps it. Call 1 covers both
  // "young" and "same-uid", which have identical audio; only the unsettled entry tells them apart.
  for (int talkgroup : {1, 2, 3}) spool_.Archive(UidFor(talkgroup), kAudio);
  spool_.holding = {UidFor(3)};
  spool_.unsettled = {Path("same-uid.json")};
  const std::int64_t freed = SizeOf("young.json") + SizeOf("nested/deep/call.json") + 2000;

  auto run = Make("processed").Run();
  ASSERT_TRUE(run) << run.error().text();
  // Six sidecars are scanned: the five captures and "broken.json". "lonely.wav" has none and does
  // not count. The fields not named here must be zero, so nothing failed or went unconfirmed.
  EXPECT_EQ(*run, (Stats{.scanned = 6, .deleted = 2, .freed_bytes = freed}));
  for (const char* gone :
       {"young.json", "young.wav", "nested/deep/call.json", "nested/deep/call.wav"}) {
    EXPECT_FALSE(fs::exists(Path(gone))) << gone;
  }
  for (const char* kept : {"held.json", "held.wav", "unknown.json", "unknown.wav", "same-uid.json",
                           "same-uid.wav", "broken.json", "lonely.wav"}) {
    EXPECT_TRUE(fs::exists(Path(kept))) << kept;
  }
  EXPECT_EQ(logged_, "");
}

// A UID names a talkgroup and a start millisecond, which two recordings can
// share. The archive holding one of them says nothing of the other's capture.
TEST_F(PrunerTest, OnlyTheCaptureOfTheArchivedRecordingCountsAsConfirmed) {
  Capture("archived", 1, 30 * kDay);
  // Each of the next three fails archiveHolds at a different step: this one has the right size but
  // another hash, "other-size" has 900 bytes where only "1000/" is archived, and "no-audio" has no
  // file to look up.
  Capture("same-size", 1, 30 * kDay, std::string(1000, 'b'));
  Capture("other-size", 1, 30 * kDay, std::string(900, 'a'));
  Capture("no-audio", 1, 30 * kDay, false);
  spool_.Archive(UidFor(1), kAudio);
  const std::int64_t freed = SizeOf("archived.json") + 1000;

  auto run = Make("processed").Run();
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(*run, (Stats{.scanned = 4, .deleted = 1, .freed_bytes = freed}));
  EXPECT_FALSE(fs::exists(Path("archived.wav")));
  for (const char* kept :
       {"same-size.json", "same-size.wav", "other-size.json", "other-size.wav", "no-audio.json"}) {
    EXPECT_TRUE(fs::exists(Path(kept))) << kept;
  }

  // Past the age they go, counted as never confirmed.
  run = Make("age").Run();
  ASSERT_TRUE(run) << run.error().text();
  // The first run took "archived", which leaves three. Their UID is still in the confirmed set, so
  // it is the comparison of the audio that makes them never confirmed. A missing audio does not
  // stop "no-audio" from counting as deleted.
  EXPECT_EQ(run->deleted, 3);
  EXPECT_EQ(run->never_confirmed, 3);
  EXPECT_FALSE(fs::exists(Path("same-size.wav")));
}

TEST_F(PrunerTest, AgeDeletesOldCapturesAndCountsTheNeverConfirmed) {
  struct Case {
    const char* stem;
    int talkgroup;  // 0: an unreadable sidecar
    hours age;
    bool confirmed, held, audio, deleted;
  };
  // The limit is 7 days, so "at-cutoff" goes and the 6-day captures stay, readable or not. Of the
  // four deleted, only "archived" has its recording in the archive; "no-audio", "at-cutoff" and
  // "old-broken" make up the three never confirmed.
  const Case cases[] = {
      {"archived", 1, 8 * kDay, true, false, true, true},
      {"no-audio", 2, 8 * kDay, false, false, false, true},
      {"at-cutoff", 3, 7 * kDay, false, false, true, true},
      {"held", 4, 80 * kDay, false, true, true, false},
      {"young", 5, 6 * kDay, false, false, true, false},
      {"old-broken", 0, 8 * kDay, false, false, true, true},
      {"young-broken", 0, 6 * kDay, false, false, true, false},
  };
  std::int64_t freed = 0;
  for (const Case& c : cases) {
    if (c.talkgroup == 0) {
      WriteFile(std::string(c.stem) + ".json", "[]", c.age);
      WriteFile(std::string(c.stem) + ".wav", std::string(1000, 'a'), c.age);
    } else {
      Capture(c.stem, c.talkgroup, c.age, c.audio);
    }
    if (c.confirmed) spool_.Archive(UidFor(c.talkgroup), kAudio);
    if (c.held) spool_.holding.insert(UidFor(c.talkgroup));
    // A capture without audio frees only the size of its sidecar.
    if (c.deleted) freed += SizeOf(std::string(c.stem) + ".json") + (c.audio ? 1000 : 0);
  }

  auto run = Make("age").Run();
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(*run, (Stats{.scanned = 7, .deleted = 4, .never_confirmed = 3, .freed_bytes = freed}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(fs::exists(Path(std::string(c.stem) + ".json")), !c.deleted);
  }
}

TEST_F(PrunerTest, AnAgeBeyondTheClocksReachKeepsEverything) {
  Capture("new", 1, hours(0));
  // Over eight years old, yet still newer than the cutoff that the largest possible duration
  // gives.
  Capture("old", 2, 3000 * kDay);
  auto run = Make("age", std::chrono::system_clock::duration::max()).Run();
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->deleted, 0);
  EXPECT_TRUE(fs::exists(Path("new.wav")));
  EXPECT_TRUE(fs::exists(Path("old.wav")));
}

TEST_F(PrunerTest, SpoolFailureEndsTheRunBeforeAnyFileIsLookedAt) {
  Capture("old", 1, 30 * kDay);
  spool_.confirmed = {UidFor(1)};
  spool_.holding_error = "list pending: boom";
  auto run = Make("processed").Run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "reading the spool: list pending: boom");

  // Run asks for the held calls first, so this error has to be cleared before the one from the
  // archive can be reached.
  spool_.holding_error.reset();
  spool_.confirmed_error = "list archive: boom";
  run = Make("age").Run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "reading the archive: list archive: boom");
  EXPECT_TRUE(fs::exists(Path("old.json")));
}

TEST_F(PrunerTest, MissingCapturesDirectoryIsAnEmptyRun) {
  // The fake spool answers with empty sets, so the run gets as far as the walk before it meets the
  // missing directory.
  fs::remove_all(dir_);
  auto run = Make("age").Run();
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, Stats{});
}

TEST_F(PrunerTest, FailedDeletionIsCountedLoggedAndLeavesTheSidecar) {
  Capture("stuck", 1, 30 * kDay, /*audio=*/false);
  // A directory where the audio should be cannot be unlinked, even by root.
  fs::create_directories(Path("stuck.wav/inside"));
  // A second capture that can be deleted shows that the run goes on after a failure. It is
  // archived, and the failed one is not counted as never confirmed because it was not deleted, so
  // that counter stays zero.
  Capture("fine", 2, 30 * kDay);
  spool_.Archive(UidFor(2), kAudio);
  const std::int64_t freed = SizeOf("fine.json") + 1000;

  auto run = Make("age").Run();
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, (Stats{.scanned = 2, .deleted = 1, .errors = 1, .freed_bytes = freed}));
  EXPECT_TRUE(fs::exists(Path("stuck.json")));
  EXPECT_EQ(logged_,
            "level=WARN msg=\"could not prune a capture\" "
            "path=stuck.json err=\"remove " +
                Path("stuck.wav") + ": is a directory\"\n");
}

TEST(LogRunTest, WritesTheSummaryOnlyWhenSomethingHappened) {
  struct Case {
    const char* name;
    Result<Stats> run;
    std::string want;
  };
  const std::string t;
  // Scanning alone writes nothing, as "nothing" shows with 9 sidecars. Megabytes are whole ones,
  // rounded down: 1,572,864 bytes are 1.5 times 1,048,576 and print as 1. The last case expects
  // two lines, the summary first and then the warning with the mode.
  const Case cases[] = {
      {"failed", Fail(Error("reading the spool: boom")),
       t + "level=WARN msg=\"capture pruning could not run\" err=\"reading the spool: boom\"\n"},
      {"nothing", Stats{.scanned = 9}, ""},
      {"deleted", Stats{.scanned = 5, .deleted = 2, .freed_bytes = 1'572'864},
       t + "level=INFO msg=\"pruned captures\" deleted=2 freedMB=1 neverConfirmed=0 errors=0 "
           "scanned=5\n"},
      {"never confirmed", Stats{.scanned = 3, .deleted = 1, .never_confirmed = 1, .errors = 1},
       t +
           "level=INFO msg=\"pruned captures\" deleted=1 freedMB=0 neverConfirmed=1 errors=1 "
           "scanned=3\n" +
           t +
           "level=WARN msg=\"deleted captures that were never confirmed -- these transmissions "
           "are gone\" count=1 mode=age\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Logger log([&](std::string_view line) { out += WithoutTime(line); });
    LogRun(log, c.run, "age");
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace corvane::prune
