/*
 * Compares log output with exact text, using a fixed clock and a sink that appends to a string.
 * The time zone is process-wide state, so the fixture saves TZ before each test and restores it
 * afterwards. Tests that compare times choose their zone first.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/clock.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The C runtime's zone, from TZ; an empty text removes TZ.
void SetZone(const std::string& tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz.c_str());
  _tzset();
#else
  if (tz.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", tz.c_str(), 1);
  }
  // localtime_r need not look at TZ again by itself, so the change is applied here.
  tzset();
#endif
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied at once, because a later setenv or unsetenv may invalidate the pointer from getenv.
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
  }
  void TearDown() override { SetZone(had_tz_ ? saved_tz_ : ""); }
  static void UseZone(const char* tz) { SetZone(tz); }

  std::string saved_tz_;
  bool had_tz_ = false;
};

// 2026-12-15T08:30:00.123Z
const WallTime kWhen = std::chrono::system_clock::from_time_t(1797323400) + 123ms;

TEST_F(LogTest, TimeIsLocalWithMillisecondsAndOffset) {
  UseZone("UTC0");
  EXPECT_EQ(FormatLogTime(kWhen), "2026-12-15T08:30:00.123Z");
  // The sign in a TZ text is the reverse of the printed one: "CET-1" is an hour ahead of UTC, and
  // "NST+3:30" below is behind it, 08:30 becoming 05:00.
  UseZone("CET-1");
  EXPECT_EQ(FormatLogTime(kWhen), "2026-12-15T09:30:00.123+01:00");
  UseZone("NST+3:30");
  EXPECT_EQ(FormatLogTime(kWhen), "2026-12-15T05:00:00.123-03:30");
  UseZone("UTC0");
  EXPECT_EQ(FormatLogTime(std::chrono::system_clock::from_time_t(0) + 5ms),
            "1970-01-01T00:00:00.005Z");
}

TEST_F(LogTest, RecordsAreKeyValueLinesWithQuotingWhereNeeded) {
  UseZone("UTC0");
  std::string out;
  Logger log([&](std::string_view line) { out += line; }, Level::kInfo, [] { return kWhen; });
  log.Info("starting", {{"version", "v0.1.2"}, {"retryIn", 128s}, {"count", 3}, {"ok", true}});
  log.Warn("reconnecting", {{"err", Error("dial ws://x: connection refused")}, {"empty", ""}});
  log.Error("spool full, dropping oldest -- DATA IS BEING LOST", {{"k=v", "a=b"}});
  // A backslash alone needs no quotes, but a newline, a bad byte or a no-break space does. The
  // "nbsp" literal is split because "b" would otherwise be read as part of the hex escape.
  log.Info("odd", {{"q", "say \"x\""},
                   {"slash", R"(C:\calls)"},
                   {"nl", "a\nb"},
                   {"bad", "\xff"},
                   {"nbsp",
                    "a\xc2\xa0"
                    "b"},
                   {"uni", "caf\xc3\xa9"}});
  // Below the minimum level, so the exact comparison that follows also shows that it leaves
  // nothing behind.
  log.Debug("confirmation for a call we no longer hold", {{"uid", "x"}});
  EXPECT_EQ(out,
            "time=2026-12-15T08:30:00.123Z level=INFO msg=starting version=v0.1.2 retryIn=2m8s "
            "count=3 ok=true\n"
            "time=2026-12-15T08:30:00.123Z level=WARN msg=reconnecting "
            "err=\"dial ws://x: connection refused\" empty=\"\"\n"
            "time=2026-12-15T08:30:00.123Z level=ERROR "
            "msg=\"spool full, dropping oldest -- DATA IS BEING LOST\" \"k=v\"=\"a=b\"\n"
            "time=2026-12-15T08:30:00.123Z level=INFO msg=odd q=\"say \\\"x\\\"\" "
            "slash=C:\\calls nl=\"a\\nb\" bad=\"\\xff\" nbsp=\"a\\u00a0b\" uni=caf\xc3\xa9\n");
}

TEST_F(LogTest, DebugIsShownOnlyWhenAsked) {
  std::string out;
  Logger log([&](std::string_view line) { out += line; }, Level::kDebug, [] { return kWhen; });
  log.Debug("confirmation for a call we no longer hold");
  // Searches for a part of the line only, since this test sets no zone and the time text may vary.
  EXPECT_NE(out.find("level=DEBUG msg=\"confirmation for a call we no longer hold\""),
            std::string::npos);
}

}  // namespace
}  // namespace corvane
