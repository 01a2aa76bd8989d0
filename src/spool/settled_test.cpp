#include "spool/settled.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "support/process.hpp"

namespace corvane::spool {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ReadTextFile;
using corvane::testing::TempDir;
using corvane::testing::WriteTextFile;

// 2024-05-01T12:00:00Z
const WallTime kNoon = WallTime(std::chrono::seconds(1714564800));

TEST(Settled, FirstStartSettlesWhatIsOlderThanTheBackfill) {
  TempDir dir;
  const FakeClock clock(kNoon);
  Settled ledger = Settled::Load(dir.path(), 2h, clock);
  EXPECT_TRUE(ledger.Has("/c/a.json", kNoon - 3h));
  EXPECT_TRUE(ledger.Has("/c/a.json", kNoon - 2h - 1ns));
  EXPECT_FALSE(ledger.Has("/c/a.json", kNoon - 2h));  // exactly at the watermark
  EXPECT_FALSE(ledger.Has("/c/b.json", kNoon - 1h));
}

TEST(Settled, UnusableFilesStartOverWithTheBackfill) {
  struct Case {
    std::string text;
    WallTime want_watermark;
  };
  const Case cases[] = {
      {"{not json", kNoon - 2h},
      {"", kNoon - 2h},
      {"[1,2]", kNoon - 2h},
      {R"({"watermark":"soon"})", kNoon - 2h},
      {R"({"watermark":1.5})", kNoon - 2h},
      {R"({"watermark":5,"recent":[]})", kNoon - 2h},
      {R"({"watermark":5,"recent":{"a":"x"}})", kNoon - 2h},
      // Readable documents without a watermark put it at the epoch.
      {"{}", WallTime{}},
      {R"({"watermark":0,"recent":{}})", WallTime{}},
      {R"({"recent":{"/c/a.json":1714564800}})", WallTime{}},
  };
  const FakeClock clock(kNoon);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    WriteTextFile(dir / "settled.json", c.text);
    Settled ledger = Settled::Load(dir.path(), 2h, clock);
    EXPECT_EQ(ledger.watermark(), c.want_watermark);
  }
}

TEST(Settled, AdvanceMovesTheWatermarkTwoHoursBehindTheNewest) {
  TempDir dir;
  FakeClock clock(kNoon);
  Settled ledger = Settled::Load(dir.path(), 24h, clock);
  const WallTime start = ledger.watermark();
  ASSERT_LT(start, kNoon - 2h);

  // Marks alone never move it: the caller has not yet seen everything.
  ledger.Mark("/c/noon.json", kNoon);
  EXPECT_EQ(ledger.watermark(), start);
  EXPECT_FALSE(ledger.Has("/c/early.json", kNoon - 3h));

  ledger.Advance(WallTime::max());
  EXPECT_EQ(ledger.watermark(), kNoon - 2h);
  EXPECT_TRUE(ledger.Has("/c/early.json", kNoon - 2h - 1s));
  EXPECT_FALSE(ledger.Has("/c/edge.json", kNoon - 2h));
  EXPECT_TRUE(ledger.Has("/c/noon.json", kNoon));

  // Every recent time stays within the window above the watermark.
  clock.Advance(1h);
  ledger.Mark("/c/edge.json", kNoon - 2h);
  ledger.Mark("/c/later.json", kNoon + 30min);
  ledger.Advance(WallTime::max());
  EXPECT_EQ(ledger.watermark(), kNoon + 30min - 2h);
  EXPECT_EQ(ledger.recent().count("/c/edge.json"), 0u);
  EXPECT_TRUE(ledger.Has("/c/edge.json", kNoon - 2h));  // now through the watermark
  for (const auto& [key, when] : ledger.recent()) {
    EXPECT_GE(when, ledger.watermark()) << key;
    EXPECT_LE(when, ledger.watermark() + kRecentWindow) << key;
  }

  // An older mark never moves the watermark back.
  ledger.Mark("/c/old.json", kNoon - 10h);
  ledger.Advance(WallTime::max());
  EXPECT_EQ(ledger.watermark(), kNoon + 30min - 2h);
}

TEST(Settled, AdvanceNeverPassesWhatIsStillUnsettledOrDatedAhead) {
  TempDir dir;
  FakeClock clock(kNoon);
  Settled ledger = Settled::Load(dir.path(), 24h, clock);
  ledger.Mark("/c/new.json", kNoon);
  ledger.Advance(kNoon - 5h + 500ms);  // a capture of 07:00:00.5 is still waiting
  EXPECT_EQ(ledger.watermark(), kNoon - 5h);
  EXPECT_FALSE(ledger.Has("/c/waiting.json", kNoon - 5h + 500ms));

  // A mark a day ahead of the clock settles its own key and nothing else.
  ledger.Mark("/c/ahead.json", kNoon + 24h);
  ledger.Mark("/c/near.json", kNoon + 4min);  // within the allowance for clock skew
  ledger.Advance(WallTime::max());
  EXPECT_EQ(ledger.watermark(), kNoon + 4min - 2h);
  EXPECT_TRUE(ledger.Has("/c/ahead.json", kNoon + 24h));
  EXPECT_FALSE(ledger.Has("/c/next.json", kNoon + 1h));
  clock.Advance(25h);  // once the clock catches up, the date counts
  ledger.Advance(WallTime::max());
  EXPECT_EQ(ledger.watermark(), kNoon + 22h);

  // What cannot be examined holds from the earliest time there is: nothing
  // moves, and no mark is trimmed.
  ledger.Mark("/c/later.json", kNoon + 24h);
  clock.Advance(5h);
  ledger.Advance(WallTime::min());
  EXPECT_EQ(ledger.watermark(), kNoon + 22h);
  EXPECT_TRUE(ledger.Has("/c/later.json", kNoon + 24h));
}

TEST(Settled, HoldsCountFromTheFirstFailureAndSurviveAReload) {
  TempDir dir;
  FakeClock clock(kNoon);
  Settled ledger = Settled::Load(dir.path(), 2h, clock);
  EXPECT_EQ(ledger.HoldSince("/c/a.json"), kNoon);
  EXPECT_EQ(ledger.HoldSince("/c/b.json"), kNoon);
  clock.Advance(3h);
  EXPECT_EQ(ledger.HoldSince("/c/a.json"), kNoon);  // the first failure counts
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kForce));
  EXPECT_EQ(ReadTextFile(dir / "settled.json"),
            R"({"watermark":1714557600,"recent":{},"holds":{"/c/a.json":1714564800,)"
            R"("/c/b.json":1714564800}})");

  Settled again = Settled::Load(dir.path(), 2h, clock);
  EXPECT_EQ(again.HoldSince("/c/a.json"), kNoon);
  again.ForgetUntouchedHolds();  // b was not asked about: it was settled or is gone
  EXPECT_EQ(again.holds().size(), 1u);
  again.Mark("/c/a.json", kNoon + 3h);  // settled: the hold ends
  EXPECT_TRUE(again.holds().empty());
  clock.Set(kNoon - 2h);  // a clock set back does not stretch a hold
  EXPECT_EQ(again.HoldSince("/c/c.json"), kNoon - 2h);
}

// A rollback returns to an agent that knows only "watermark" and "recent":
// members it does not know must not cost it the ledger, and a newer agent
// must keep a ledger whose newer members it cannot use.
TEST(Settled, MembersAReaderDoesNotKnowOrCannotUseAreIgnored) {
  const FakeClock clock(kNoon);
  for (const std::string text : {
           R"({"watermark":1714557600,"recent":{"/c/a.json":1714561200},"later":{"x":[1]}})",
           R"({"watermark":1714557600,"recent":{"/c/a.json":1714561200},"holds":[1]})",
           R"({"watermark":1714557600,"recent":{"/c/a.json":1714561200},"holds":{"x":"y"}})",
       }) {
    SCOPED_TRACE(text);
    TempDir dir;
    WriteTextFile(dir / "settled.json", text);
    Settled ledger = Settled::Load(dir.path(), 24h, clock);
    EXPECT_FALSE(ledger.load_problem());
    EXPECT_EQ(ledger.watermark(), kNoon - 2h);
    EXPECT_TRUE(ledger.Has("/c/a.json", kNoon - 1h));
    EXPECT_TRUE(ledger.holds().empty());
  }
}

TEST(Settled, WatermarkKeepsWholeSecondsSoAReloadAgrees) {
  TempDir dir;
  FakeClock clock(kNoon + 400ms);
  Settled ledger = Settled::Load(dir.path(), 2h, clock);
  EXPECT_EQ(ledger.watermark(), kNoon - 2h);  // the backfill point, fraction dropped
  ledger.Mark("/c/a.json", kNoon + 700ms);
  ledger.Advance(WallTime::max());
  EXPECT_EQ(ledger.watermark(), kNoon - 2h);
  const WallTime in_the_fraction = kNoon - 2h + 300ms;
  EXPECT_FALSE(ledger.Has("/c/b.json", in_the_fraction));
  ledger.Mark("/c/b.json", in_the_fraction);
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kForce));

  Settled again = Settled::Load(dir.path(), 2h, clock);
  EXPECT_TRUE(again.Has("/c/b.json", in_the_fraction));
  EXPECT_FALSE(again.Has("/c/c.json", in_the_fraction));
}

// Keys are exact byte strings: names that differ only in bytes that are not
// UTF-8, or in an escape-like "%", stay apart through a write and a load.
TEST(Settled, KeysThatAreNotUtf8StayDistinctThroughTheFile) {
  TempDir dir;
  const FakeClock clock(kNoon);
  const std::string keys[] = {
      "/c/tgs\xfc"
      "d.json",
      "/c/tgs\xf6"
      "d.json",
      "/c/tgs%FCd.json", "/c/caf\xc3\xa9 100%.json"};
  Settled ledger = Settled::Load(dir.path(), 2h, clock);
  ledger.Mark(keys[0], kNoon - 1h);
  EXPECT_FALSE(ledger.Has(keys[1], kNoon - 1h));
  EXPECT_FALSE(ledger.Has(keys[2], kNoon - 1h));
  for (const std::string& key : keys) ledger.Mark(key, kNoon - 1h);
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kForce));
  EXPECT_EQ(ReadTextFile(dir / "settled.json"),
            R"({"watermark":1714557600,"recent":{"/c/caf)"
            "\xc3\xa9"
            R"( 100%25.json":1714561200,)"
            R"("/c/tgs%25FCd.json":1714561200,"/c/tgs%F6d.json":1714561200,)"
            R"("/c/tgs%FCd.json":1714561200},"keys":"escaped"})");

  Settled again = Settled::Load(dir.path(), 2h, clock);
  EXPECT_EQ(again.recent().size(), 4u);
  for (const std::string& key : keys) EXPECT_TRUE(again.Has(key, kNoon - 1h)) << key;
  EXPECT_FALSE(
      again.Has("/c/tgs\xe4"
                "d.json",
                kNoon - 1h));
  again.Mark(keys[0], kNoon - 1h);  // already there: nothing new to write
  EXPECT_FALSE(again.dirty());
}

// Files from before the escaping hold "%" as itself.
TEST(Settled, KeysOfFilesWrittenBeforeEscapingStillMatch) {
  TempDir dir;
  const FakeClock clock(kNoon);
  WriteTextFile(dir / "settled.json",
                R"({"watermark":1714557600,"recent":{"/c/a%20b.json":1714561200,)"
                R"("/c/plain.json":1714561200}})");
  Settled ledger = Settled::Load(dir.path(), 2h, clock);
  EXPECT_TRUE(ledger.Has("/c/a%20b.json", kNoon - 1h));
  EXPECT_FALSE(ledger.Has("/c/a b.json", kNoon - 1h));
  EXPECT_TRUE(ledger.Has("/c/plain.json", kNoon - 1h));
}

TEST(Settled, SecondMarksAndMarksBelowTheWatermark) {
  TempDir dir;
  FakeClock clock(kNoon);
  Settled ledger = Settled::Load(dir.path(), 2h, clock);
  ledger.Mark("/c/a.json", kNoon - 1h);
  clock.Advance(30s);
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kIfDue));
  ASSERT_FALSE(ledger.dirty());

  ledger.Mark("/c/a.json", kNoon - 1h + 300ms);  // the same capture again: nothing unwritten
  EXPECT_FALSE(ledger.dirty());
  EXPECT_EQ(ledger.recent().at("/c/a.json"), kNoon - 1h);

  // A sidecar written again under the name with another time (a recorder
  // reusing a name once the clock was set back) is another capture: it is
  // not settled until it is marked, and then its mark replaces the first.
  EXPECT_FALSE(ledger.Has("/c/a.json", kNoon - 1h + 40s));
  EXPECT_TRUE(ledger.Has("/c/a.json", kNoon - 1h));
  ledger.Mark("/c/a.json", kNoon - 1h + 40s);
  EXPECT_TRUE(ledger.dirty());
  EXPECT_TRUE(ledger.Has("/c/a.json", kNoon - 1h + 40s));
  EXPECT_FALSE(ledger.Has("/c/a.json", kNoon - 1h));
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kForce));
  EXPECT_TRUE(Settled::Load(dir.path(), 2h, clock).Has("/c/a.json", kNoon - 1h + 40s));
  // Within one second too, while the run that marked it lasts.
  ledger.Mark("/c/b.json", kNoon - 1h + 200ms);
  EXPECT_TRUE(ledger.Has("/c/b.json", kNoon - 1h + 200ms));
  EXPECT_FALSE(ledger.Has("/c/b.json", kNoon - 1h + 900ms));

  ledger.Mark("/c/old.json", kNoon - 5h);  // below the watermark
  EXPECT_TRUE(ledger.dirty());
  EXPECT_EQ(ledger.recent().count("/c/old.json"), 0u);
  EXPECT_TRUE(ledger.Has("/c/old.json", kNoon - 5h));
}

TEST(Settled, FlushIsThrottledUnlessForced) {
  TempDir dir;
  FakeClock clock(kNoon);
  const std::string file = dir / "settled.json";
  Settled ledger = Settled::Load(dir.path(), 2h, clock);

  // A first start's watermark is written even with nothing marked, so that
  // the next start does not place the backfill window afresh.
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kForce));
  EXPECT_EQ(ReadTextFile(file), R"({"watermark":1714557600,"recent":{}})");
  std::filesystem::remove(file);
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kForce));  // nothing unwritten
  EXPECT_FALSE(std::filesystem::exists(file));

  ledger.Mark("/c/a.json", kNoon - 1h);
  clock.Advance(29s);
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kIfDue));  // too soon after the last write
  EXPECT_FALSE(std::filesystem::exists(file));
  clock.Advance(1s);
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kIfDue));
  EXPECT_EQ(ReadTextFile(file), R"({"watermark":1714557600,"recent":{"/c/a.json":1714561200}})");

  ledger.Mark("/c/b.json", kNoon - 30min);
  clock.Advance(10s);
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kIfDue));  // too soon after the write
  EXPECT_EQ(ReadTextFile(file), R"({"watermark":1714557600,"recent":{"/c/a.json":1714561200}})");
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kForce));
  EXPECT_EQ(ReadTextFile(file),
            R"({"watermark":1714557600,"recent":{"/c/a.json":1714561200,"/c/b.json":1714563000}})");
  EXPECT_FALSE(std::filesystem::exists(file + ".partial"));
}

TEST(Settled, ThrottleHoldsWhenTheWallClockIsSetBack) {
  TempDir dir;
  FakeClock clock(kNoon);
  const std::string file = dir / "settled.json";
  Settled ledger = Settled::Load(dir.path(), 2h, clock);
  ledger.Mark("/c/a.json", kNoon - 1h);
  clock.Advance(30s);
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kIfDue));
  ASSERT_FALSE(ledger.dirty());

  clock.Set(kNoon - 1h);  // the clock is stepped back an hour
  ledger.Mark("/c/b.json", kNoon - 30min);
  clock.Advance(30s);
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kIfDue));
  EXPECT_FALSE(ledger.dirty());
  EXPECT_NE(ReadTextFile(file).find("/c/b.json"), std::string::npos);
}

TEST(Settled, RoundTripKeepsWholeSeconds) {
  TempDir dir;
  FakeClock clock(kNoon);
  Settled ledger = Settled::Load(dir.path(), 2h, clock);
  ledger.Mark("/c/<a&b>.json", kNoon + 700ms);
  ledger.Mark("/c/z.json", kNoon - 1h);
  ASSERT_TRUE(ledger.Write(dir.path(), Flush::kForce));

  Settled again = Settled::Load(dir.path(), 2h, clock);
  EXPECT_EQ(again.watermark(), kNoon - 2h);
  ASSERT_EQ(again.recent().size(), 2u);
  EXPECT_EQ(again.recent().at("/c/<a&b>.json"), kNoon);
  EXPECT_TRUE(again.Has("/c/<a&b>.json", kNoon + 700ms));  // the same second
  EXPECT_TRUE(again.Has("/c/z.json", kNoon - 1h));
  EXPECT_FALSE(again.Has("/c/y.json", kNoon - 1h));
  EXPECT_FALSE(again.dirty());
}

TEST(Settled, FailedWriteStaysUnwrittenAndIsRetried) {
  TempDir dir;
  FakeClock clock(kNoon);
  const std::string spool = dir / "spool";
  Settled ledger = Settled::Load(spool, 2h, clock);
  ledger.Mark("/c/a.json", kNoon);
  auto missing = ledger.Write(spool, Flush::kForce);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + spool + "/settled.json.partial: no such file or directory");
  EXPECT_TRUE(ledger.dirty());
  std::filesystem::create_directories(spool + "/settled.json");  // a folder in the way
  auto blocked = ledger.Write(spool, Flush::kForce);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(),
            "rename " + spool + "/settled.json.partial " + spool + "/settled.json: is a directory");
  std::filesystem::remove_all(spool + "/settled.json");
  ASSERT_TRUE(ledger.Write(spool, Flush::kIfDue));  // after a failure, at the next chance
  EXPECT_FALSE(ledger.dirty());
  ledger.Mark("/c/b.json", kNoon);
  ASSERT_TRUE(ledger.Write(spool, Flush::kIfDue));  // then the throttle again
  EXPECT_TRUE(ledger.dirty());
  clock.Advance(30s);
  ASSERT_TRUE(ledger.Write(spool, Flush::kIfDue));
  EXPECT_FALSE(ledger.dirty());
}

}  // namespace
}  // namespace corvane::spool

namespace corvane::spool {
namespace {

// The marks kept by key and by time agree with a plain list of marks that
// advances and trims the slow way, over a seeded run of marks in any order
// (again, ahead of the clock, below the watermark, exactly at the limit of
// the allowance), advances with and without a hold, reloads and clock moves.
TEST(Settled, TimeIndexAgreesWithAPlainScanOverARandomRun) {
  TempDir dir;
  FakeClock clock(kNoon);
  Settled ledger = Settled::Load(dir.path(), 3h, clock);
  std::map<std::string, WallTime> plain;
  WallTime watermark = ledger.watermark();
  std::mt19937_64 rng(7);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const WallTime now = clock.Now();
    switch (pick(6)) {
      case 0:
      case 1:
      case 2: {
        const std::string key = "/c/" + std::to_string(pick(400)) + ".json";
        const WallTime when = pick(10) == 0 ? now + kFutureAllowance
                                            : now - 4h + std::chrono::seconds(pick(5 * 3600));
        ledger.Mark(key, when);
        if (when >= watermark) {
          // A mark with another second names the capture written since.
          auto [mark, added] = plain.emplace(key, when);
          const auto second = [](WallTime t) {
            return std::chrono::floor<std::chrono::seconds>(t);
          };
          if (!added && second(mark->second) != second(when)) mark->second = when;
        }
        break;
      }
      case 3: {
        const WallTime hold =
            pick(2) == 0 ? WallTime::max() : now - std::chrono::minutes(pick(300));
        ledger.Advance(hold);
        WallTime newest = watermark + kRecentWindow;
        for (const auto& [key, when] : plain) {
          if (when > newest && when <= now + kFutureAllowance) newest = when;
        }
        const WallTime target =
            std::chrono::floor<std::chrono::seconds>(std::min(newest - kRecentWindow, hold));
        if (target > watermark) {
          watermark = target;
          std::erase_if(plain, [&](const auto& e) { return e.second < watermark; });
        }
        break;
      }
      case 4:
        clock.Advance(std::chrono::seconds(pick(900)));
        break;
      default:
        if (pick(10) == 0) {
          ASSERT_TRUE(ledger.Write(dir.path(), Flush::kForce));
          ledger = Settled::Load(dir.path(), 3h, clock);
          // The file keeps whole seconds.
          for (auto& [key, when] : plain) when = std::chrono::floor<std::chrono::seconds>(when);
        }
        break;
    }
    ASSERT_EQ(ledger.watermark(), watermark);
    ASSERT_EQ(ledger.recent().size(), plain.size());
    for (const auto& [key, when] : plain) ASSERT_EQ(ledger.recent().at(key), when) << key;
  }
}

}  // namespace
}  // namespace corvane::spool
