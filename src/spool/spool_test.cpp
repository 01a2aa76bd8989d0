#include "spool/spool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <functional>
#include <thread>

#include "base/crypto.hpp"
#include "base/json_write.hpp"
#include "spool/spool_test_support.hpp"

namespace corvane::spool {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ReadTextFile;
using corvane::testing::WriteTextFile;
namespace fs = std::filesystem;

using SpoolIntake = SpoolFixture;

#ifndef _WIN32  // access lists stand for modes there, tested in base
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}
#endif

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SpoolIntake, NewCreatesStateDirsAndReclaimsSent) {
  auto spool = Open();
  ASSERT_TRUE(spool);
#ifndef _WIN32
  for (const char* state : {"pending", "sent", "archive", "quarantine"}) {
    EXPECT_EQ(ModeOf(root() + "/" + state), 0750u) << state;
  }
#endif
  EXPECT_TRUE(LogLines().empty());
  spool.reset();

  Put("sent", "a.json", 10);
  Put("sent", "a.wav", 20);
  Put("sent", "stray.txt", 1);
  Put("pending", "b.json", 10);
  Put("pending", "b.wav", 10);
  spool = Open();
  ASSERT_TRUE(spool);
  EXPECT_EQ(Names(root() + "/sent"), std::vector<std::string>{});
  EXPECT_EQ(Names(root() + "/pending"),
            (std::vector<std::string>{"a.json", "a.wav", "b.json", "b.wav", "stray.txt"}));
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_NE(LogLines()[0].find("level=INFO msg=\"reclaimed unconfirmed calls\" files=3"),
            std::string::npos)
      << LogLines()[0];
}

TEST_F(SpoolIntake, NewFailsWhenAStateDirCannotBeMade) {
  WriteTextFile(root(), "a file where the spool should be");
  auto spool = Spool::New(root(), 1000, 2h, log_, clock_);
  ASSERT_FALSE(spool);
  EXPECT_EQ(spool.error().text(), "creating pending: mkdir " + root() + ": not a directory");
}

TEST_F(SpoolIntake, AddStagesAudioAndEnvelope) {
  auto spool = Open();
  const auto audio = Audio(300);
  auto added = spool->Add("s_metro_1_1000", Envelope("s:metro:1:1000"), audio);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_TRUE(*added);
  EXPECT_EQ(Names(root() + "/pending"),
            (std::vector<std::string>{"s_metro_1_1000.json", "s_metro_1_1000.wav"}));
  EXPECT_EQ(ReadTextFile(Path("pending", "s_metro_1_1000.json")),
            R"({"audio":{"byteLength":1},"callUid":"s:metro:1:1000"})");
  EXPECT_EQ(ReadTextFile(Path("pending", "s_metro_1_1000.wav")), std::string(300, 'a'));
#ifndef _WIN32
  EXPECT_EQ(ModeOf(Path("pending", "s_metro_1_1000.wav")), 0600u);
#endif
#ifndef _WIN32
  EXPECT_EQ(ModeOf(Path("pending", "s_metro_1_1000.json")), 0600u);
#endif
}

TEST_F(SpoolIntake, AddOfQueuedCallWritesNothing) {
  auto spool = Open();
  ASSERT_TRUE(spool->Add("u", Envelope("first"), Audio(10, 'a')));
  auto again = spool->Add("u", Envelope("second"), Audio(20, 'b'));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(ReadTextFile(Path("pending", "u.wav")), std::string(10, 'a'));
  EXPECT_NE(ReadTextFile(Path("pending", "u.json")).find("first"), std::string::npos);

  // In "sent" it awaits the service's confirmation and is not staged again.
  ASSERT_TRUE(spool->MarkSent("u"));
  auto resent = spool->Add("u", Envelope("third"), Audio(5));
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->outcome, Outcome::kInFlight);
  EXPECT_TRUE(Exists("sent", "u.json"));
  EXPECT_FALSE(Exists("pending", "u.json"));
}

// A crash loses the ledger's last marks, so captures already delivered are
// swept again; a call the archive holds confirmed is not queued a second time.
TEST_F(SpoolIntake, AddOfACallConfirmedInTheArchiveWritesNothing) {
  auto spool = Open();
  ASSERT_TRUE(*spool->Add("u", Envelope("first"), Audio(10)));
  ASSERT_TRUE(spool->MarkSent("u"));
  ASSERT_TRUE(spool->Confirm("u"));
  for (const auto later : {std::chrono::hours(0), std::chrono::hours(71)}) {
    SCOPED_TRACE(later.count());
    clock_.Set(kNoon + later);
    auto again = spool->Add("u", Envelope("again"), Audio(10));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_FALSE(Exists("pending", "u.json"));
    EXPECT_FALSE(Exists("pending", "u.wav"));
  }
  // A different recording under the same UID (same talkgroup and start
  // second) is not the confirmed call: it is staged, and the service decides.
  const auto recorded = [](std::int64_t length, const char* sha) {
    return boost::json::value{{"callUid", "t"},
                              {"audio", {{"byteLength", length}, {"sha256", sha}}}};
  };
  ASSERT_TRUE(*spool->Add("t", recorded(10, "AA11"), Audio(10)));
  ASSERT_TRUE(spool->Confirm("t"));
  EXPECT_FALSE(*spool->Add("t", recorded(10, "aa11"), Audio(10)));  // the same audio
  for (const auto& other : {recorded(10, "bb22"), recorded(11, "aa11")}) {
    SCOPED_TRACE(boost::json::serialize(other));
    EXPECT_TRUE(*spool->Add("t", other, Audio(10)));
    ASSERT_TRUE(spool->Confirm("t"));
  }
  // Quarantined calls are not confirmed: a capture staged anew is sent again.
  ASSERT_TRUE(*spool->Add("q", Envelope("q"), Audio(10)));
  ASSERT_TRUE(spool->Quarantine("q", "damaged: the envelope is not JSON"));
  EXPECT_TRUE(*spool->Add("q", Envelope("q"), Audio(10)));
}

// The archive is the spool's only record that a call was confirmed: a
// record zeroed by a power cut, or files moved to another day folder by hand
// while the agent runs, must not make the call look new and go again.
TEST_F(SpoolIntake, AnArchivedCallIsKnownAfterItsRecordIsDamagedOrMovedByHand) {
  auto spool = Open();
  const auto audio = Audio(10);
  const std::string sha = *Sha256Hex(audio);
  const auto call = [&](const std::string& uid) {
    return boost::json::value{{"callUid", uid}, {"audio", {{"byteLength", 10}, {"sha256", sha}}}};
  };
  const auto archived = [&](const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(root() + "/archive")) {
      if (entry.path().filename() == name) return entry.path();
    }
    return fs::path();
  };
  const std::pair<std::string, std::function<void(const fs::path&)>> edits[] = {
      {"zeroed",
       [](const fs::path& envelope) {
         WriteTextFile(envelope.string(), std::string(fs::file_size(envelope), '\0'));
       }},
      {"moved",
       [&](const fs::path& envelope) {
         const fs::path day = root() + "/archive/1999/01/01";
         fs::create_directories(day);
         for (const char* ext : {".json", ".wav"}) {
           fs::path from = envelope;
           from.replace_extension(ext);
           fs::rename(from, day / from.filename());
         }
       }},
  };
  for (const auto& [uid, edit] : edits) {
    SCOPED_TRACE(uid);
    ASSERT_TRUE(*spool->Add(uid, call(uid), audio));
    ASSERT_TRUE(spool->Confirm(uid));
    ASSERT_FALSE(*spool->Add(uid, call(uid), audio));  // known while whole
    edit(archived(uid + ".json"));
    auto again = spool->Add(uid, call(uid), audio);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->outcome, Outcome::kConfirmed);
    EXPECT_FALSE(Exists("pending", uid + ".json"));
  }
}

// A disk fault that hides the archive must not make a confirmed call look
// new: Add fails, so the capture waits with the error until the archive can
// be read again, and is then settled as confirmed.
TEST_F(SpoolIntake, AnArchiveThatCannotBeReadStagesNothing) {
  const boost::json::value call{{"callUid", "u"},
                                {"audio", {{"byteLength", 10}, {"sha256", "aa11"}}}};
  {
    auto spool = Open();
    ASSERT_TRUE(*spool->Add("u", call, Audio(10)));
    ASSERT_TRUE(spool->MarkSent("u"));
    ASSERT_TRUE(spool->Confirm("u"));
  }
  auto spool = Open();
  const std::string archive = root() + "/archive";
  fs::rename(archive, archive + ".away");
  WriteTextFile(archive, "not a folder");
  auto again = spool->Add("u", call, Audio(10));
  EXPECT_FALSE(again);
  EXPECT_FALSE(Exists("pending", "u.json"));

  fs::remove(archive);
  fs::rename(archive + ".away", archive);
  again = spool->Add("u", call, Audio(10));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->outcome, Outcome::kConfirmed);
  EXPECT_FALSE(Exists("pending", "u.json"));
}

// Behaviour is unchanged (the backfill window is used), but the site is told.
// The backfill window is not checked where it is set: a negative one looks
// back nowhere rather than ahead, and one beyond what a time can hold means
// everything rather than a watermark wrapped into another century.
TEST_F(SpoolIntake, ABackfillWindowOutOfRangeIsHeldToNowOrTheEpoch) {
  const std::pair<std::chrono::seconds, WallTime> cases[] = {
      {-5h, kNoon},
      {std::chrono::seconds::max(), WallTime{}},
      {std::chrono::hours(10'000'000), WallTime{}},
  };
  for (const auto& [backfill, watermark] : cases) {
    SCOPED_TRACE(backfill.count());
    fs::remove_all(root());
    auto spool = Spool::New(root(), 1 << 30, backfill, log_, clock_, dropped());
    ASSERT_TRUE(spool) << spool.error().text();
    EXPECT_EQ((*spool)->SettledWatermark(), watermark);
  }
}

TEST_F(SpoolIntake, UnusableSettledRecordIsReportedOnce) {
  Open().reset();
  ASSERT_TRUE(LogLines().empty());  // no file yet: nothing to report
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    const char* err;
  };
  const Case cases[] = {
      {"zero-filled", [](const std::string& p) { WriteTextFile(p, std::string(64, '\0')); },
       "err=\"not a settled record\""},
      {"not a file", [](const std::string& p) { std::filesystem::create_directory(p); },
       "err=\"read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root() + "/settled.json";
    std::filesystem::remove_all(path);
    c.spoil(path);
    const std::size_t before = LogLines().size();
    auto spool = Open();
    ASSERT_TRUE(spool);
    ASSERT_EQ(LogLines().size(), before + 1);
    const std::string line = LogLines().back();
    EXPECT_NE(line.find("level=WARN msg=\"the settled record cannot be read, using the backfill "
                        "window instead\" path=" +
                        path + " backfill=2h0m0s"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(c.err), std::string::npos) << line;
    EXPECT_TRUE(spool->Has("/c/a.json", kNoon - std::chrono::hours(3)));
    EXPECT_FALSE(spool->Has("/c/a.json", kNoon - std::chrono::hours(1)));
  }
}

TEST_F(SpoolIntake, BudgetDropsOldestPendingCallsOnly) {
  struct Case {
    std::size_t audio;
    bool want_old_kept;
  };
  const Case cases[] = {{400, true}, {401, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio);
    fs::remove_all(root());
    lines_.clear();
    auto spool = Open(1000);
    Put("pending", "old.json", 100, kNoon - 2h);
    Put("pending", "old.wav", 400, kNoon - 2h);
    Put("sent", "out.json", 50);  // counts, but is never dropped
    Put("sent", "out.wav", 50);
    auto added = spool->Add("new", Envelope("new"), Audio(c.audio));
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_TRUE(*added);
    EXPECT_EQ(Exists("pending", "old.json"), c.want_old_kept);
    EXPECT_EQ(fs::exists(dropped() + "/old.wav"), !c.want_old_kept);
    EXPECT_EQ(fs::exists(dropped() + "/old.json"), !c.want_old_kept);
    EXPECT_TRUE(Exists("sent", "out.json"));
    EXPECT_EQ(LogLines().size(), c.want_old_kept ? 0u : 1u);
    if (!c.want_old_kept) {
      EXPECT_NE(
          LogLines()[0].find(
              "level=ERROR msg=\"spool full, dropping oldest -- DATA IS BEING LOST\" uid=old"),
          std::string::npos)
          << LogLines()[0];
    }
  }
}

// A drop folder on another file system (a temporary folder in memory) is
// reached by a copy: the call leaves "pending" whole and is in the drop
// folder whole, and the loss line names a call that really left.
TEST_F(SpoolIntake, ADropFolderOnAnotherFileSystemStillTakesTheOldestCall) {
  struct stat shm {};
  struct stat here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than " << dir_.path();
  }
  const std::string drop_dir = fmt::format("/dev/shm/corvane-drop-{}", ::getpid());
  fs::create_directories(drop_dir);
  auto spool = Spool::New(root(), 1000, 2h, log_, clock_, drop_dir);
  ASSERT_TRUE(spool) << spool.error().text();
  Put("pending", "old.json", 100, kNoon - 2h);
  Put("pending", "old.wav", 400, kNoon - 2h);
  auto added = (*spool)->Add("new", Envelope("new"), Audio(600));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->outcome, Outcome::kAdded);
  EXPECT_FALSE(Exists("pending", "old.json"));
  EXPECT_FALSE(Exists("pending", "old.wav"));
  EXPECT_EQ(fs::file_size(drop_dir + "/old.json"), 100U);
  EXPECT_EQ(fs::file_size(drop_dir + "/old.wav"), 400U);
  auto figures = (*spool)->Figures();
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->pending, 1);
  fs::remove_all(drop_dir);
}

// Audio that could not fit even in an empty spool drops nothing for it.
TEST_F(SpoolIntake, AudioLargerThanTheBudgetDropsNothingAndSaysSo) {
  auto spool = Open(1000);
  Put("pending", "a.json", 10, kNoon - 2h);
  Put("pending", "a.wav", 10, kNoon - 2h);
  auto added = spool->Add("big", Envelope("big"), Audio(1001));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->outcome, Outcome::kTooLarge);
  EXPECT_FALSE(added->Settles());
  EXPECT_EQ(Names(root() + "/pending"), (std::vector<std::string>{"a.json", "a.wav"}));
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
}

// Add says why it staged nothing, and only a recording the spool already
// has settles its capture.
TEST_F(SpoolIntake, AddSaysWhyItDeclinedAndOnlyARecordingHeldSettles) {
  const auto recorded = [](const char* sha) {
    return boost::json::value{{"callUid", "u"}, {"audio", {{"byteLength", 4}, {"sha256", sha}}}};
  };
  struct Case {
    const char* name;
    std::function<void(Spool&)> before;
    const char* sha;
    Outcome want;
  };
  const auto staged = [&](const char* sha) {
    return [&, sha](Spool& s) { ASSERT_TRUE(*s.Add("u", recorded(sha), Audio(4))); };
  };
  const auto then = [](std::function<void(Spool&)> a, std::function<void(Spool&)> b) {
    return [a, b](Spool& s) {
      a(s);
      b(s);
    };
  };
  const auto sent = [](Spool& s) { ASSERT_TRUE(s.MarkSent("u")); };
  const Case cases[] = {
      {"waiting", staged("aa"), "aa", Outcome::kWaiting},
      {"waiting, other audio", staged("aa"), "bb", Outcome::kNameTaken},
      {"in flight", then(staged("aa"), sent), "aa", Outcome::kInFlight},
      {"in flight, other audio", then(staged("aa"), sent), "bb", Outcome::kNameTaken},
      {"refused", then(staged("aa"), [](Spool& s) { ASSERT_TRUE(s.Quarantine("u", "E42")); }), "aa",
       Outcome::kRefused},
      {"set aside as damaged",
       then(staged("aa"), [](Spool& s) { ASSERT_TRUE(s.Quarantine("u", "damaged: x")); }), "aa",
       Outcome::kAdded},
      {"refused, other audio",
       then(staged("aa"), [](Spool& s) { ASSERT_TRUE(s.Quarantine("u", "E42")); }), "bb",
       Outcome::kAdded},
      // Dealt with already, while another recording holds the uid.
      {"refused, other audio waiting",
       then(then(staged("aa"), [](Spool& s) { ASSERT_TRUE(s.Quarantine("u", "E42")); }),
            staged("bb")),
       "aa", Outcome::kRefused},
      {"confirmed, other audio in flight",
       then(then(then(staged("aa"), [](Spool& s) { ASSERT_TRUE(s.Confirm("u")); }), staged("bb")),
            sent),
       "aa", Outcome::kConfirmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    auto spool = Open();
    c.before(*spool);
    auto added = spool->Add("u", recorded(c.sha), Audio(4));
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->outcome, c.want);
    EXPECT_EQ(added->Settles(), c.want != Outcome::kNameTaken);
  }
}

// The sent recording's files removed by hand, another recording under the
// uid staged in their place: the service's answer about the sent one must
// neither archive nor set aside the other, which was never sent.
TEST_F(SpoolIntake, AnAnswerTakesOnlyTheRecordingThatWasSent) {
  const auto recorded = [](const char* sha) {
    return boost::json::value{{"callUid", "u"}, {"audio", {{"byteLength", 4}, {"sha256", sha}}}};
  };
  const std::string sent_a = "4/aa";
  EXPECT_EQ(AudioRecordOf(boost::json::serialize(recorded("AA"))), sent_a);
  struct Case {
    const char* name;
    std::function<Status(Spool&)> answer;
  };
  const Case cases[] = {
      {"processed", [&](Spool& s) { return s.Confirm("u", sent_a); }},
      {"rejected", [&](Spool& s) { return s.Quarantine("u", "E42", sent_a); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    auto spool = Open();
    ASSERT_TRUE(*spool->Add("u", recorded("aa"), Audio(4)));
    ASSERT_TRUE(spool->MarkSent("u"));
    std::filesystem::remove(Path("sent", "u.json"));
    std::filesystem::remove(Path("sent", "u.wav"));
    auto other = spool->Add("u", recorded("bb"), Audio(4));
    ASSERT_TRUE(other) << other.error().text();
    ASSERT_EQ(other->outcome, Outcome::kAdded);

    auto answered = c.answer(*spool);
    ASSERT_FALSE(answered);
    EXPECT_TRUE(Is(answered.error(), ErrNotHeld)) << answered.error().text();
    EXPECT_TRUE(std::filesystem::exists(Path("pending", "u.json")));
    EXPECT_TRUE(std::filesystem::exists(Path("pending", "u.wav")));
    EXPECT_TRUE(spool->Confirmed()->empty());
    EXPECT_FALSE(std::filesystem::exists(Path("quarantine", "u.json")));
    EXPECT_FALSE(std::filesystem::exists(Path("quarantine", "u.error.json")));

    // Its own answer takes it, from "pending" too when marking it sent failed.
    ASSERT_TRUE(spool->Confirm("u", "4/bb"));
    EXPECT_EQ(spool->Confirmed()->size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(Path("pending", "u.json")));
  }
}

// Confirmed under a clock set far from today's: the archive is searched by
// uid, whatever day folder holds it, also across a reopening.
TEST_F(SpoolIntake, ACallConfirmedUnderAnyDayFolderIsNotStagedAgain) {
  const boost::json::value envelope{{"callUid", "u"},
                                    {"audio", {{"byteLength", 4}, {"sha256", "aa"}}}};
  for (const auto offset : {-240h, 96h, 30h}) {
    SCOPED_TRACE(offset.count());
    std::filesystem::remove_all(root());
    clock_.Set(kNoon + offset);
    auto spool = Open();
    ASSERT_TRUE(*spool->Add("u", envelope, Audio(4)));
    ASSERT_TRUE(spool->Confirm("u"));
    clock_.Set(kNoon);
    auto again = spool->Add("u", envelope, Audio(4));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->outcome, Outcome::kConfirmed);
    spool = Open();
    again = spool->Add("u", envelope, Audio(4));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->outcome, Outcome::kConfirmed);
  }
}

// What the capture pruner compares a capture's audio with: every recording
// confirmed under the uid, whatever its day folder, and nothing else.
TEST_F(SpoolIntake, ArchivedAudioListsTheRecordingsConfirmedUnderAUid) {
  const auto recorded = [](const char* uid, const char* sha) {
    return boost::json::value{{"callUid", uid}, {"audio", {{"byteLength", 4}, {"sha256", sha}}}};
  };
  auto spool = Open();
  clock_.Set(kNoon - 48h);
  ASSERT_TRUE(*spool->Add("u", recorded("u", "AA"), Audio(4)));
  ASSERT_TRUE(spool->Confirm("u"));
  clock_.Set(kNoon);
  ASSERT_TRUE(*spool->Add("u", recorded("u", "bb"), Audio(4)));
  ASSERT_TRUE(spool->Confirm("u"));
  ASSERT_TRUE(*spool->Add("v", recorded("v", "cc"), Audio(4)));

  EXPECT_EQ(spool->ArchivedAudio("u"), (std::vector<std::string>{"4/aa", "4/bb"}));
  EXPECT_EQ(Open()->ArchivedAudio("u"), (std::vector<std::string>{"4/aa", "4/bb"}));
  for (const char* none : {"v", "w", "", "../u"}) {
    EXPECT_TRUE(spool->ArchivedAudio(none).empty()) << none;
  }
}

// Recordings under one uid confirmed the same day, or refused, all stay
// known to the spool, so a capture of any of them swept again (its mark lost
// to a clock set back or a crash, a copy under another name) is not sent
// again. A crash at any step of the second one's move loses neither: the
// call is reclaimed, settled again, and both are still recognised.
TEST_F(SpoolIntake, EveryRecordingConfirmedOrRefusedUnderAUidStaysKnown) {
  // Digests of the real audio: a start after a crash joins a call's halves
  // only when the audio is the one its envelope describes.
  const auto recorded = [](char fill) {
    const auto audio = Audio(4, fill);
    return boost::json::value{{"callUid", "u"},
                              {"audio", {{"byteLength", 4}, {"sha256", *Sha256Hex(audio)}}}};
  };
  struct Case {
    const char* name;
    std::function<Status(Spool&)> settle;
    Outcome known;
    std::string dir;
    std::vector<std::string> exts;
  };
  const Case cases[] = {
      {"confirmed",
       [](Spool& s) { return s.Confirm("u"); },
       Outcome::kConfirmed,
       "archive/2024/05/01",
       {".wav", ".json"}},
      {"refused",
       [](Spool& s) { return s.Quarantine("u", "E42"); },
       Outcome::kRefused,
       "quarantine",
       {".wav", ".json", ".error.json"}},
  };
  struct Crash {};
  for (const Case& c : cases) {
    for (int crash_at = 0; crash_at <= 7; ++crash_at) {
      SCOPED_TRACE(fmt::format("{}, crash at step {}", c.name, crash_at));
      std::filesystem::remove_all(root());
      auto spool = Open();
      ASSERT_TRUE(*spool->Add("u", recorded('a'), Audio(4, 'a')));
      ASSERT_TRUE(spool->MarkSent("u"));
      ASSERT_TRUE(c.settle(*spool));
      ASSERT_TRUE(*spool->Add("u", recorded('b'), Audio(4, 'b')));
      ASSERT_TRUE(spool->MarkSent("u"));
      int steps = 0;
      spool->set_step_hook([&] {
        if (crash_at > 0 && ++steps == crash_at) throw Crash{};
      });
      try {
        ASSERT_TRUE(c.settle(*spool));
      } catch (const Crash&) {
        spool = Open();
        // A crash after the call's own audio went in is finished by the start.
        if (Exists("pending", "u.json")) {
          ASSERT_TRUE(spool->MarkSent("u"));
          ASSERT_TRUE(c.settle(*spool));
        }
      }
      spool->set_step_hook(nullptr);
      ASSERT_TRUE(*spool->Add("u", recorded('c'), Audio(4, 'c')));
      ASSERT_TRUE(c.settle(*spool));
      auto reopened = Open();
      for (Spool* s : {spool.get(), reopened.get()}) {
        for (const char fill : {'a', 'b', 'c'}) {
          auto again = s->Add("u", recorded(fill), Audio(4, fill));
          ASSERT_TRUE(again) << again.error().text();
          EXPECT_EQ(again->outcome, c.known) << fill;
        }
      }
      // Each recording's audio is kept beside its own envelope.
      const std::vector<std::pair<std::string, char>> kept{{"u~2", 'a'}, {"u~3", 'b'}, {"u", 'c'}};
      for (const auto& [name, fill] : kept) {
        EXPECT_EQ(corvane::testing::ReadTextFile(Path(c.dir, name + ".wav")), std::string(4, fill))
            << name;
        for (const std::string& ext : c.exts) EXPECT_TRUE(Exists(c.dir, name + ext)) << name + ext;
      }
      EXPECT_EQ(Names(root() + "/" + c.dir).size(), 3 * c.exts.size());
      // One of them removed by hand: the others are still known.
      for (const std::string& ext : c.exts) fs::remove(Path(c.dir, "u~2" + ext));
      EXPECT_EQ(Open()->Add("u", recorded('b'), Audio(4, 'b'))->outcome, c.known);
    }
  }
}

// The calls in "sent" fill the budget and none waits to be dropped: the new
// call is declined for room, and staged once a confirmation frees it.
TEST_F(SpoolIntake, NoRoomWhileSentFillsTheBudgetUntilAConfirmationFreesIt) {
  auto spool = Open(100);
  ASSERT_TRUE(*spool->Add("a", Envelope("a"), Audio(40)));
  ASSERT_TRUE(spool->MarkSent("a"));
  auto added = spool->Add("b", Envelope("b"), Audio(40));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->outcome, Outcome::kNoRoom);
  EXPECT_FALSE(added->Settles());
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
  ASSERT_TRUE(spool->Confirm("a"));
  EXPECT_TRUE(*spool->Add("b", Envelope("b"), Audio(40)));
}

// Memory is a cache of the folders: calls removed, moved or added by hand
// between steps are what the spool counts, drops and drains.
TEST_F(SpoolIntake, CountsFollowFilesRemovedMovedAndAddedByHand) {
  auto spool = Open(400);
  for (const char* uid : {"s1", "s2", "p1"})
    ASSERT_TRUE(*spool->Add(uid, Envelope(uid), Audio(60)));
  ASSERT_TRUE(spool->MarkSent("s1"));
  ASSERT_TRUE(spool->MarkSent("s2"));
  const auto figures = [&] {
    auto f = spool->Figures();
    EXPECT_TRUE(f) << f.error().text();
    return f.value_or(QueueFigures{});
  };
  ASSERT_EQ(figures().sent, 2);
  // Hands work in later ticks of the file system's clock than the spool.
  const auto later = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  later();
  // A site clears "sent" by hand.
  for (const char* name : {"s1.json", "s1.wav", "s2.json", "s2.wav"}) {
    std::filesystem::remove(Path("sent", name));
  }
  EXPECT_EQ(figures().sent, 0);
  EXPECT_EQ(figures().pending, 1);
  // The waiting call removed by hand: nothing is logged as lost for it and
  // room is made from what is there.
  later();
  std::filesystem::remove(Path("pending", "p1.json"));
  std::filesystem::remove(Path("pending", "p1.wav"));
  auto added = spool->Add("n1", Envelope("n1"), Audio(300));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_TRUE(*added);
  EXPECT_EQ(LogLines(), std::vector<std::string>{});
  // A call put in by hand is counted and drained; one moved to "sent" is not.
  later();
  Put("pending", "hand.wav", 5, kNoon - 1h);
  Put("pending", "hand.json", 5, kNoon - 1h);
  std::filesystem::rename(Path("pending", "n1.wav"), Path("sent", "n1.wav"));
  std::filesystem::rename(Path("pending", "n1.json"), Path("sent", "n1.json"));
  std::optional<Waiting> at;
  auto more = spool->NextWaiting(at);
  ASSERT_TRUE(more && *more);
  EXPECT_EQ(at->uid, "hand");
  more = spool->NextWaiting(at);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  const QueueFigures now = figures();
  EXPECT_EQ(now.pending, 1);
  EXPECT_EQ(now.sent, 1);
  // A drained call removed under the drain's feet is forgotten.
  later();
  std::filesystem::remove(Path("pending", "hand.json"));
  Entry entry;
  EXPECT_FALSE(spool->ReadInto("hand", entry));
  EXPECT_EQ(figures().pending, 0);
}

TEST_F(SpoolIntake, FailedDropStopsAddAndMovesNothing) {
  auto spool = Open(100);
  Put("pending", "a.json", 60);
  Put("pending", "a.wav", 30);
  spool->set_drop_dir(dropped() + "/missing");
  auto added = spool->Add("new", Envelope("new"), Audio(50));
  ASSERT_FALSE(added);
  EXPECT_TRUE(IsNotExist(added.error()));
  EXPECT_EQ(added.error().text(), "rename " + Path("pending", "a.wav") + " " + dropped() +
                                      "/missing/a.wav: no such file or directory");
  EXPECT_EQ(Names(root() + "/pending"), (std::vector<std::string>{"a.json", "a.wav"}));
}

TEST_F(SpoolIntake, StagingFailuresAreWrappedAndLeaveNothingListed) {
  auto spool = Open();
  fs::create_directory(Path("pending", "x.wav.partial"));
  auto audio_failed = spool->Add("x", Envelope("x"), Audio(5));
  ASSERT_FALSE(audio_failed);
  EXPECT_TRUE(audio_failed.error().text().starts_with("staging audio for x: open "))
      << audio_failed.error().text();

  fs::create_directory(Path("pending", "y.json.partial"));
  auto envelope_failed = spool->Add("y", Envelope("y"), Audio(5));
  ASSERT_FALSE(envelope_failed);
  EXPECT_TRUE(envelope_failed.error().text().starts_with("staging envelope for y: open "))
      << envelope_failed.error().text();
  EXPECT_TRUE(Exists("pending", "y.wav"));

  EXPECT_EQ(*spool->Pending(0), std::vector<std::string>{});
  EXPECT_EQ(*spool->Depth(), 0);
  EXPECT_TRUE(spool->Holding()->empty());

  auto bad = spool->Add("a/b", Envelope("z"), Audio(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(invalid call uid "a/b")");
}

// What a crash between the audio's rename and the envelope's leaves behind:
// the audio in place, the envelope at most as a staging file.
TEST_F(SpoolIntake, CrashBetweenRenamesLeavesNothingListed) {
  auto spool = Open();
  Put("pending", "c.wav", 100);
  Put("pending", "c.json.partial", 40);
  Put("pending", "d.wav.partial", 70);
  EXPECT_EQ(*spool->Pending(0), std::vector<std::string>{});
  EXPECT_EQ(*spool->Depth(), 0);
  EXPECT_TRUE(spool->Holding()->empty());

  // The sweep finds the capture again; staging renames over the leftovers.
  auto added = spool->Add("c", Envelope("c"), Audio(3));
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);
  EXPECT_EQ(ReadTextFile(Path("pending", "c.wav")), "aaa");
  EXPECT_FALSE(Exists("pending", "c.json.partial"));
  EXPECT_EQ(*spool->Pending(0), std::vector<std::string>{"c"});
}

using SpoolRead = SpoolFixture;

// One Entry carried from call to call, as the drain does: each read holds
// exactly that call, whatever a longer or shorter call before it left.
TEST_F(SpoolRead, ReadIntoReusesTheEntryForCallsOfAnySize) {
  auto spool = Open();
  struct Case {
    std::string uid;
    std::size_t size;
    char fill;
  };
  const std::vector<Case> cases = {
      {"long", 300'000, 'l'}, {"short", 5, 's'}, {"empty", 0, 'e'}, {"longer", 400'001, 'm'}};
  for (const Case& c : cases) {
    ASSERT_TRUE(spool->Add(c.uid, Envelope(c.uid), Audio(c.size, c.fill)));
  }
  Entry entry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    ASSERT_TRUE(spool->ReadInto(c.uid, entry));
    EXPECT_EQ(entry.envelope, WriteJson(Envelope(c.uid), KeyOrder::kSorted));
    EXPECT_EQ(entry.audio, Audio(c.size, c.fill));
  }
}

TEST_F(SpoolRead, ReadIntoNamesWhatCouldNotBeRead) {
  auto spool = Open();
  ASSERT_TRUE(spool->Add("u", Envelope("u"), Audio(4)));
  Entry entry;
  fs::remove(Path("pending", "u.wav"));
  auto no_audio = spool->ReadInto("u", entry);
  ASSERT_FALSE(no_audio);
  EXPECT_EQ(no_audio.error().text(),
            "open " + Path("pending", "u.wav") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(no_audio.error()));

  fs::create_directory(Path("pending", "u.wav"));
  auto a_folder = spool->ReadInto("u", entry);
  ASSERT_FALSE(a_folder);
  EXPECT_EQ(a_folder.error().text(), "read " + Path("pending", "u.wav") + ": is a directory");

  auto bad_uid = spool->ReadInto("../u", entry);
  ASSERT_FALSE(bad_uid);
  EXPECT_EQ(bad_uid.error().text(), "invalid call uid \"../u\"");
}

}  // namespace
}  // namespace corvane::spool
