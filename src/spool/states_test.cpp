/*
 * Exercises the spool on real directories: calls enter "pending", move to "sent", and end in
 * "archive" or "quarantine", or are reclaimed from "sent" to "pending". Each test opens its own
 * spool from the shared fixture, then plants files, sets the clock or deletes directories to reach
 * states that normal calls would not produce. Results are checked both through the spool's return
 * values and by looking at the files on disk. The last test runs a second thread that counts calls
 * while the first one moves them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "spool/spool.hpp"
#include "spool/spool_test_support.hpp"

namespace corvane::spool {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ReadTextFile;
namespace fs = std::filesystem;

using SpoolStates = SpoolFixture;

WallTime Utc(std::int64_t unix_seconds, std::chrono::milliseconds extra = 0ms) {
  return WallTime(std::chrono::seconds(unix_seconds)) + extra;
}

TEST_F(SpoolStates, PendingListsEnvelopesOldestFirst) {
  auto spool = Open();
  EXPECT_EQ(*spool->Pending(0), std::vector<std::string>{});
  Put("pending", "b.json", 1, kNoon - 1h);
  // Times run against the alphabet, c then b then a, so sorting by name would fail. The later
  // c.wav must neither move c back nor list it twice, and the names not ending in exactly ".json"
  // must not appear.
  Put("pending", "a.json", 1, kNoon);
  Put("pending", "c.json", 1, kNoon - 2h);
  Put("pending", "c.wav", 1, kNoon + 1h);
  Put("pending", "e.json.partial", 1, kNoon - 5h);
  Put("pending", "f.wav", 1, kNoon - 5h);
  Put("pending", "g.jsonx", 1, kNoon - 5h);
  const std::vector<std::string> all{"c", "b", "a"};
  EXPECT_EQ(*spool->Pending(0), all);
  // Zero and negative limits both mean no limit; a limit above the count returns what there is.
  EXPECT_EQ(*spool->Pending(-1), all);
  EXPECT_EQ(*spool->Pending(1), std::vector<std::string>{"c"});
  EXPECT_EQ(*spool->Pending(5), all);

  // A missing directory is an error here, not an empty queue, unlike a missing archive in the
  // pruning test.
  fs::remove_all(root() + "/pending");
  auto gone = spool->Pending(0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error()));
}

TEST_F(SpoolStates, ReadReturnsStoredTextAndAudio) {
  auto spool = Open();
  ASSERT_TRUE(spool->Add("u", boost::json::object{{"k", "<v>"}}, Audio(4, 'w')));
  auto entry = spool->Read("u");
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->envelope, R"({"k":"\u003cv\u003e"})");
  EXPECT_EQ(entry->audio, Audio(4, 'w'));

  // The envelope is still there, but Read fails as a whole without the audio and names the file it
  // could not open.
  fs::remove(Path("pending", "u.wav"));
  auto missing = spool->Read("u");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + Path("pending", "u.wav") + ": no such file or directory");
}

TEST_F(SpoolStates, ConfirmArchivesUnderTheUtcDay) {
  auto spool = Open();
  ASSERT_TRUE(spool->Add("s1", Envelope("s1"), Audio(3)));
  ASSERT_TRUE(spool->Add("p1", Envelope("p1"), Audio(3)));
  ASSERT_TRUE(spool->MarkSent("s1"));
  EXPECT_TRUE(Exists("sent", "s1.json"));
  EXPECT_TRUE(Exists("sent", "s1.wav"));

  clock_.Set(Utc(1714607999, 999ms));  // 2024-05-01T23:59:59.999Z
  ASSERT_TRUE(spool->Confirm("s1"));
  EXPECT_TRUE(Exists("archive", "2024/05/01/s1.json"));
  EXPECT_TRUE(Exists("archive", "2024/05/01/s1.wav"));

  clock_.Set(Utc(1714608000));  // midnight: the next day
  // p1 was never marked sent: Confirm also takes a call straight from "pending". Its day folder
  // follows the clock at confirmation, not the time it was added.
  ASSERT_TRUE(spool->Confirm("p1"));
  EXPECT_TRUE(Exists("archive", "2024/05/02/p1.json"));
  EXPECT_TRUE(Exists("archive", "2024/05/02/p1.wav"));
  EXPECT_EQ(*spool->Depth(), 0);

  // s1 now lies only in the archive, so a repeated confirmation finds nothing held.
  auto again = spool->Confirm("s1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrNotHeld));
  EXPECT_EQ(again.error().text(), "call not held");
  // Wrapping adds context but must keep the sentinel recognisable.
  EXPECT_TRUE(Is(Wrap(again.error(), "confirming {}", "s1"), ErrNotHeld));

  // A call that lost its audio still moves on its envelope.
  Put("sent", "half.json", 5);
  ASSERT_TRUE(spool->Confirm("half"));
  EXPECT_TRUE(Exists("archive", "2024/05/02/half.json"));
  EXPECT_EQ(*spool->Confirmed(), (std::set<std::string>{"half", "p1", "s1"}));
}

TEST_F(SpoolStates, QuarantineWritesRecordWhetherOrNotTheCallIsHeld) {
  auto spool = Open();
  ASSERT_TRUE(spool->Add("q", Envelope("q"), Audio(3)));
  ASSERT_TRUE(spool->MarkSent("q"));
  // This is 14:05:09.700Z; the record below shows :09, so the fraction is cut off, not rounded up
  // to :10.
  clock_.Set(Utc(1741356309, 700ms));
  ASSERT_TRUE(spool->Quarantine("q", "bad <audio> & more"));
  EXPECT_EQ(
      ReadTextFile(Path("quarantine", "q.error.json")),
      R"({"at":"2025-03-07T14:05:09Z","reason":"bad \u003caudio\u003e \u0026 more","uid":"q"})");
  EXPECT_TRUE(Exists("quarantine", "q.json"));
  EXPECT_TRUE(Exists("quarantine", "q.wav"));
  EXPECT_FALSE(Exists("sent", "q.json"));

  ASSERT_TRUE(spool->Add("p", Envelope("p"), Audio(3)));
  ASSERT_TRUE(spool->Quarantine("p", "rejected"));
  EXPECT_TRUE(Exists("quarantine", "p.json"));

  // No call of this name was ever added, yet a record is written, and the second reason replaces
  // the first.
  ASSERT_TRUE(spool->Quarantine("nobody", "skipped"));
  ASSERT_TRUE(spool->Quarantine("nobody", "rejected"));
  EXPECT_EQ(ReadTextFile(Path("quarantine", "nobody.error.json")),
            R"({"at":"2025-03-07T14:05:09Z","reason":"rejected","uid":"nobody"})");
  EXPECT_FALSE(Exists("quarantine", "nobody.error.json.partial"));

  fs::remove_all(root() + "/quarantine");
  EXPECT_FALSE(spool->Quarantine("p", "rejected"));
}

TEST_F(SpoolStates, ReclaimMovesEverythingBackAndLogsOnlyMoves) {
  auto spool = Open();
  ASSERT_TRUE(spool->ReclaimSent());
  EXPECT_TRUE(LogLines().empty());
  ASSERT_TRUE(spool->Add("a", Envelope("a"), Audio(3)));
  ASSERT_TRUE(spool->MarkSent("a"));
  ASSERT_TRUE(spool->ReclaimSent());
  EXPECT_TRUE(Exists("pending", "a.json"));
  EXPECT_TRUE(Exists("pending", "a.wav"));
  // The count is of files, not calls: one envelope plus one audio file gives 2.
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_NE(LogLines()[0].find("files=2"), std::string::npos);

  Put("sent", "b.json", 1);
  fs::create_directory(Path("pending", "b.json"));
  Put("pending", "b.json/inside", 1);  // a non-empty directory cannot be replaced
  auto failed = spool->ReclaimSent();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("reclaiming b.json: rename "))
      << failed.error().text();
}

TEST_F(SpoolStates, DepthAndHoldingCountEnvelopesInPendingAndSent) {
  auto spool = Open();
  for (const char* uid : {"a", "b", "c"}) ASSERT_TRUE(spool->Add(uid, Envelope(uid), Audio(2)));
  ASSERT_TRUE(spool->MarkSent("c"));
  Put("pending", "d.wav", 1);
  Put("sent", "e.json.partial", 1);
  Put("archive", "f.json", 1);
  // Two calls in "pending" plus one in "sent" make 3; lone audio, a partial envelope and an
  // archived call add nothing.
  EXPECT_EQ(*spool->Depth(), 3);
  EXPECT_EQ(*spool->Holding(), (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(SpoolStates, PruneArchiveRemovesOldFilesAndKeepsDirectories) {
  auto spool = Open();
  EXPECT_TRUE(spool->Confirmed()->empty());
  fs::create_directories(root() + "/archive/2024/04/27");
  fs::create_directories(root() + "/archive/2024/04/29");
  Put("archive", "2024/04/27/old.json", 1, kNoon - 96h);
  Put("archive", "2024/04/27/old.wav", 1, kNoon - 96h);
  Put("archive", "2024/04/29/new.json", 1, kNoon - 48h);
  Put("archive", "2024/04/29/notes.txt", 1, kNoon - 96h);
  EXPECT_EQ(*spool->Confirmed(), (std::set<std::string>{"new", "old"}));

  // The 72h limit falls between the 96h and 48h stamps set above. Age alone decides, so notes.txt
  // goes too although its folder also holds a newer file.
  ASSERT_TRUE(spool->PruneArchive(72h));
  EXPECT_FALSE(Exists("archive", "2024/04/27/old.json"));
  EXPECT_FALSE(Exists("archive", "2024/04/27/old.wav"));
  EXPECT_FALSE(Exists("archive", "2024/04/29/notes.txt"));
  EXPECT_TRUE(Exists("archive", "2024/04/29/new.json"));
  EXPECT_TRUE(fs::is_directory(root() + "/archive/2024/04/27"));
  EXPECT_EQ(*spool->Confirmed(), (std::set<std::string>{"new"}));

  fs::remove_all(root() + "/archive");
  // With no archive at all, pruning succeeds and the confirmed set is empty.
  EXPECT_TRUE(spool->PruneArchive(72h));
  EXPECT_TRUE(spool->Confirmed()->empty());
}

TEST_F(SpoolStates, InvalidUidsNameNoFile) {
  auto spool = Open();
  // The explicit length 3 keeps the embedded NUL and the "b" after it; a plain literal would end
  // at "a".
  for (const std::string& uid :
       std::vector<std::string>{"", "../x", "a\\b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(uid);
    EXPECT_FALSE(spool->Read(uid));
    EXPECT_FALSE(spool->MarkSent(uid));
    // An acknowledgement without a usable uid names no call held.
    auto confirmed = spool->Confirm(uid);
    ASSERT_FALSE(confirmed);
    EXPECT_TRUE(Is(confirmed.error(), ErrNotHeld));
    // Unlike the unknown but valid "nobody" above, an invalid uid gets no quarantine record.
    auto quarantined = spool->Quarantine(uid, "x");
    ASSERT_FALSE(quarantined);
    EXPECT_TRUE(Is(quarantined.error(), ErrNotHeld));
  }
  // ".." is a file name like any other once it carries an extension.
  ASSERT_TRUE(spool->Add("..", Envelope(".."), Audio(1)));
  EXPECT_TRUE(Exists("pending", "...json"));
}

// The update task counts the queue while the agent's thread moves calls.
TEST_F(SpoolStates, DepthIsSafeBesideMovingCalls) {
  auto spool = Open();
  constexpr int kCalls = 80;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<std::int64_t> highest{0};
  std::thread counter([&] {
    while (!done.load()) {
      auto depth = spool->Depth();
      if (!depth) {
        failures.fetch_add(1);
      } else if (*depth > highest.load()) {
        // Only this thread writes the maximum, so a separate load and store cannot lose an update.
        highest.store(*depth);
      }
    }
  });
  for (int i = 0; i < kCalls; ++i) {
    std::string uid = "c";
    uid += std::to_string(i);
    ASSERT_TRUE(spool->Add(uid, Envelope(uid), Audio(16)));
    ASSERT_TRUE(spool->MarkSent(uid));
    // Even-numbered calls leave for the archive at once; odd ones stay in "sent", so the depth
    // climbs slowly to 40.
    if (i % 2 == 0) {
      ASSERT_TRUE(spool->Confirm(uid));
    }
  }
  // Moves the 40 remaining calls the other way while the counter is still running.
  ASSERT_TRUE(spool->ReclaimSent());
  done.store(true);
  counter.join();
  EXPECT_EQ(failures.load(), 0);
  // A call moving from "pending" to "sent" between the two listings counts twice.
  EXPECT_LE(highest.load(), kCalls / 2 + 2);
  // With the counter joined nothing moves any more, so the count is exact: 80 added less 40
  // confirmed leaves 40.
  EXPECT_EQ(*spool->Depth(), kCalls / 2);
}

}  // namespace
}  // namespace corvane::spool
