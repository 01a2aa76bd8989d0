// Every state move stopped after each of its steps, as a crash would stop it,
// and the spool opened again: each call ends whole in exactly one state, no
// file is lost, and nothing is left that the queue would count for ever.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/crypto.hpp"
#include "spool/spool.hpp"
#include "spool/spool_test_support.hpp"

namespace corvane::spool {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadTextFile;

struct Crash {};

// An envelope that records its audio's length, as a recorder's does.
boost::json::value Recorded(const std::string& uid, std::int64_t bytes) {
  return boost::json::object{{"callUid", uid}, {"audio", {{"byteLength", bytes}}}};
}

// Where each file of the spool (and of the drop directory) is, by name.
std::map<std::string, std::string> Places(const std::string& root, const std::string& dropped) {
  std::map<std::string, std::string> where;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name == "settled.json") continue;
    where[name] = fs::relative(entry.path().parent_path(), root).generic_string();
  }
  for (const auto& entry : fs::directory_iterator(dropped)) {
    if (entry.is_regular_file()) where[entry.path().filename().string()] = "dropped";
  }
  return where;
}

class SpoolRecovery : public SpoolFixture {
 protected:
  // Runs `op` on a spool holding calls "a" (sent) and "b" (pending), stopped
  // after its `stop_after`th step; returns false when `op` has fewer steps.
  bool CrashAt(const std::function<void(Spool&)>& op, int stop_after) {
    auto spool = Open(1000);
    EXPECT_TRUE(*spool->Add("a", Recorded("a", 300), Audio(300)));
    EXPECT_TRUE(spool->MarkSent("a"));
    EXPECT_TRUE(*spool->Add("b", Recorded("b", 300), Audio(300)));
    int steps = 0;
    spool->set_step_hook([&] {
      if (++steps == stop_after) throw Crash{};
    });
    try {
      op(*spool);
    } catch (const Crash&) {
      return true;
    }
    return false;
  }

  // After a restart: both calls whole, each in one place, "sent" empty, and
  // what the queue lists it can read.
  void ExpectWholeAfterRestart() {
    auto spool = Open(1000);
    ASSERT_TRUE(spool);
    const auto where = Places(root(), dropped());
    for (const char* uid : {"a", "b"}) {
      SCOPED_TRACE(uid);
      const std::string wav = std::string(uid) + ".wav";
      const std::string json = std::string(uid) + ".json";
      ASSERT_TRUE(where.contains(wav) && where.contains(json));
      EXPECT_EQ(where.at(wav), where.at(json));
    }
    EXPECT_TRUE(fs::is_empty(root() + "/sent"));
    auto pending = spool->Pending(0);
    ASSERT_TRUE(pending);
    for (const std::string& uid : *pending) EXPECT_TRUE(spool->Read(uid)) << uid;
    EXPECT_EQ(*spool->Depth(), static_cast<std::int64_t>(pending->size()));
  }
};

TEST_F(SpoolRecovery, EveryMoveStoppedAfterEveryStepConvergesOnRestart) {
  struct Case {
    const char* name;
    std::function<void(Spool&)> op;
    // Where "a" must end when the move was stopped after its first step (the
    // move's decision is kept), or "" to accept either side.
    const char* a_home;
  };
  const Case cases[] = {
      {"confirm", [](Spool& s) { (void)s.Confirm("a"); }, "archive/2024/05/01"},
      {"quarantine", [](Spool& s) { (void)s.Quarantine("a", "duplicate"); }, ""},
      {"mark sent", [](Spool& s) { (void)s.MarkSent("b"); }, "pending"},
      {"reclaim", [](Spool& s) { (void)s.ReclaimSent(); }, "pending"},
      {"drop for room", [](Spool& s) { (void)s.Add("c", Recorded("c", 600), Audio(600)); }, ""},
  };
  for (const Case& c : cases) {
    int step = 1;
    for (;; ++step) {
      SCOPED_TRACE(::testing::Message() << c.name << ", stopped after step " << step);
      fs::remove_all(root());
      for (const auto& e : fs::directory_iterator(dropped())) fs::remove_all(e.path());
      if (!CrashAt(c.op, step)) break;
      ExpectWholeAfterRestart();
      if (step == 1 && *c.a_home != '\0') {
        EXPECT_TRUE(Exists(c.a_home, "a.json"));
      }
    }
    EXPECT_GT(step, 2) << c.name << " was never stopped part-way";
  }
}

// The state a kill leaves in the middle of a confirmation: the envelope still
// in "sent", its audio already archived. The call is done, not waiting.
TEST_F(SpoolRecovery, ConfirmationCutShortIsCompletedIntoTheArchive) {
  Open().reset();
  Put("sent", "a.json", 10);
  fs::create_directories(root() + "/archive/2024/04/30");
  Put("archive/2024/04/30", "a.wav", 20);
  auto spool = Open();
  EXPECT_TRUE(Exists("archive/2024/04/30", "a.json"));
  EXPECT_EQ(*spool->Depth(), 0);
  EXPECT_EQ(*spool->Confirmed(), std::set<std::string>{"a"});
  EXPECT_NE(LogLines().back().find("msg=\"completed interrupted moves\" calls=1"),
            std::string::npos);
}

TEST_F(SpoolRecovery, HalvesThatMeetAgainAndAudioThatIsNowhere) {
  Open().reset();
  // The envelope went ahead when the audio's rename had failed.
  Put("quarantine", "q.json", 10);
  Put("pending", "q.wav", 20);
  // An envelope whose audio is nowhere can never be sent.
  Put("pending", "lost.json", 10);
  // A staging leftover: left for the next Add of the same call.
  Put("pending", "half.wav", 20);
  auto spool = Open();
  EXPECT_TRUE(Exists("quarantine", "q.wav"));
  EXPECT_TRUE(Exists("quarantine", "lost.json"));
  EXPECT_TRUE(Exists("pending", "half.wav"));
  EXPECT_EQ(*spool->Depth(), 0);
  const std::string record = ReadTextFile(Path("quarantine", "lost.error.json"));
  EXPECT_NE(record.find(R"("reason":"damaged: the audio is missing")"), std::string::npos);
  bool said = false;
  for (const std::string& line : LogLines()) {
    said |= line.find("level=ERROR msg=\"damaged call set aside\" uid=lost") != std::string::npos;
  }
  EXPECT_TRUE(said);
}

// A refused recording in quarantine and a second one under its UID waiting,
// whose audio (or envelope) was removed by hand before a crash: the lone half
// is not the other half of the refused one, so the refused recording stays
// whole and still known as refused, and nothing is overwritten.
TEST_F(SpoolRecovery, ALoneHalfIsNotJoinedToAnotherRecordingUnderItsUID) {
  const auto a_audio = Audio(300, 'a');
  const auto b_audio = Audio(200, 'b');
  const std::string a_sha = *Sha256Hex(a_audio);
  const std::string b_sha = *Sha256Hex(b_audio);
  const auto described = [](std::int64_t bytes, const std::string& sha) {
    return boost::json::object{{"callUid", "u"},
                               {"audio", {{"byteLength", bytes}, {"sha256", sha}}}};
  };
  for (const char* removed : {"u.wav", "u.json"}) {
    SCOPED_TRACE(removed);
    fs::remove_all(root());
    {
      auto spool = Open();
      ASSERT_TRUE(*spool->Add("u", described(300, a_sha), a_audio));
      ASSERT_TRUE(spool->Quarantine("u", "E42"));
      ASSERT_EQ(spool->Add("u", described(200, b_sha), b_audio)->outcome, Outcome::kAdded);
    }
    fs::remove(Path("pending", removed));
    auto spool = Open();
    EXPECT_EQ(fs::file_size(Path("quarantine", "u.wav")), 300U);
    EXPECT_NE(ReadTextFile(Path("quarantine", "u.json")).find(a_sha), std::string::npos);
    EXPECT_TRUE(spool->HoldsCall("u", 300, a_sha));
    EXPECT_EQ(spool->Add("u", described(300, a_sha), a_audio)->outcome, Outcome::kRefused);
    EXPECT_EQ(*spool->Depth(), 0);
    if (std::string(removed) == "u.wav") {
      // The second recording is set aside beside the first, named in the log.
      EXPECT_NE(ReadTextFile(Path("quarantine", "u~2.json")).find(b_sha), std::string::npos);
      const std::string record = ReadTextFile(Path("quarantine", "u~2.error.json"));
      EXPECT_NE(record.find(R"("reason":"damaged: the audio is missing")"), std::string::npos);
      EXPECT_FALSE(Exists("pending", "u.json"));
      bool said = false;
      for (const std::string& line : LogLines()) {
        said |= line.find("level=ERROR") != std::string::npos &&
                line.find("uid=u ") != std::string::npos &&
                line.find("u~2.json") != std::string::npos;
      }
      EXPECT_TRUE(said);
    } else {
      // A staging leftover, left where it is.
      EXPECT_EQ(fs::file_size(Path("pending", "u.wav")), 200U);
    }
  }
}

// A lone audio file in "pending" (another recording under the UID, its
// staging cut short by a crash) is never joined to an archived envelope that
// has its own audio beside it, even one zeroed by a power cut that could
// describe anything: joined, it would replace the confirmed recording's
// audio, and the confirmed call would go again while this one was passed
// for confirmed.
TEST_F(SpoolRecovery, ALoneAudioIsNotJoinedOverAnArchivedRecordingsAudio) {
  const auto confirmed = Audio(300, 'a');
  const auto other = Audio(200, 'b');
  const auto described = [](const std::vector<std::byte>& audio) {
    return boost::json::object{
        {"callUid", "u"}, {"audio", {{"byteLength", audio.size()}, {"sha256", *Sha256Hex(audio)}}}};
  };
  std::string day;
  {
    auto spool = Open();
    ASSERT_TRUE(*spool->Add("u", described(confirmed), confirmed));
    ASSERT_TRUE(spool->Confirm("u"));
    for (const auto& entry : fs::recursive_directory_iterator(root() + "/archive")) {
      if (entry.path().filename() == "u.json") day = entry.path().parent_path().string();
    }
  }
  ASSERT_FALSE(day.empty());
  corvane::testing::WriteTextFile(day + "/u.json", std::string(120, '\0'));
  corvane::testing::WriteTextFile(Path("pending", "u.wav"), std::string(200, 'b'));
  auto spool = Open();
  EXPECT_EQ(fs::file_size(day + "/u.wav"), 300U);
  EXPECT_EQ(fs::file_size(Path("pending", "u.wav")), 200U);
  EXPECT_EQ(spool->Add("u", described(confirmed), confirmed)->outcome, Outcome::kConfirmed);
  EXPECT_TRUE(*spool->Add("u", described(other), other));
}

// A UID confirmed on two days, for two recordings: a confirmation cut short
// is completed into the day folder that holds its own audio, whichever day
// the walk meets first.
TEST_F(SpoolRecovery, ACutShortConfirmationJoinsItsOwnAudioAmongDays) {
  for (const bool older_is_ours : {false, true}) {
    SCOPED_TRACE(older_is_ours);
    fs::remove_all(root());
    Open().reset();
    const std::string ours = older_is_ours ? "archive/2024/04/29" : "archive/2024/04/30";
    const std::string theirs = older_is_ours ? "archive/2024/04/30" : "archive/2024/04/29";
    fs::create_directories(root() + "/" + ours);
    fs::create_directories(root() + "/" + theirs);
    corvane::testing::WriteTextFile(Path("pending", "u.json"),
                                    boost::json::serialize(Recorded("u", 200)));
    Put(ours, "u.wav", 200);
    corvane::testing::WriteTextFile(Path(theirs, "u.json"),
                                    boost::json::serialize(Recorded("u", 300)));
    Put(theirs, "u.wav", 300);
    auto spool = Open();
    EXPECT_NE(ReadTextFile(Path(ours, "u.json")).find("200"), std::string::npos);
    EXPECT_NE(ReadTextFile(Path(theirs, "u.json")).find("300"), std::string::npos);
    EXPECT_EQ(*spool->Depth(), 0);
  }
}

}  // namespace
}  // namespace corvane::spool
