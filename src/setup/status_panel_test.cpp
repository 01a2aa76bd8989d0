#include "setup/status_panel.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>

#include "base/file_lock.hpp"
#include "support/process.hpp"

namespace corvane::setup {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T10:04:00Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797329040));
// 42 is the only live process here, so a report must name it to be shown, and pid 7 stands for an
// agent that has died.
const AliveFn kAlive = [](std::int64_t pid) { return pid == 42; };

// Each case breaks one condition of a valid report or sits at the edge of the 60-second limit:
// 10:02:59 is 61 seconds old and fails, while 10:03:00 and 10:05:00 are exactly 60 seconds away
// and pass.
TEST(StatusPanel, SaysNotRunningUnlessAFreshReportOfALiveProcess) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool running;
  };
  // Starts with a comma because it is appended after "updatedAt"; each case then adds the closing
  // brace.
  const std::string conn = R"(,"connection":{"state":"connected","site":"M"})";
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"not JSON", "{\"pid\":42", false},
      {"not an object", "[42]", false},
      {"pid as text", R"({"pid":"42","updatedAt":"2026-12-15T10:04:00Z")" + conn + "}", false},
      {"dead pid", R"({"pid":7,"updatedAt":"2026-12-15T10:04:00Z")" + conn + "}", false},
      {"stale", R"({"pid":42,"updatedAt":"2026-12-15T10:02:59Z")" + conn + "}", false},
      {"a minute old", R"({"pid":42,"updatedAt":"2026-12-15T10:03:00Z")" + conn + "}", true},
      {"bad time", R"({"pid":42,"updatedAt":"2026-13-15T10:04:00Z")" + conn + "}", false},
      {"stopped",
       R"({"pid":42,"updatedAt":"2026-12-15T10:04:00Z","connection":{"state":"stopped"}})", false},
      {"a minute ahead", R"({"pid":42,"updatedAt":"2026-12-15T10:05:00Z")" + conn + "}", true},
      {"a day ahead", R"({"pid":42,"updatedAt":"2026-12-16T10:04:00Z")" + conn + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = renderStatus(c.text, kNow, kAlive);
    // Comparing the two booleans covers both directions: the message must be absent for a running
    // agent and present for the others.
    EXPECT_EQ(html.find("The agent is not running") == std::string::npos, c.running) << html;
  }
}

TEST(StatusPanel, FieldsOfTheWrongTypeAreSkippedAndValuesEscaped) {
  // "queue" is a string, so the calls waiting come to 0. The first set-aside entry is a number, so
  // the status line ends without a reason and the list holds only the second. "example" is a
  // number and shows as empty.
  const std::string text =
      R"({"pid":42,"updatedAt":"2026-12-15T10:04:00Z",)"
      R"("connection":{"state":"refused","lastError":"<b>no</b>"},"queue":"x",)"
      R"("setAside":{"count":2,"last":[1,{"callUid":"a&b","reason":"<i>"}]},)"
      R"("captures":{"unreadable":1,"example":7}})";
  const std::string html = renderStatus(text, kNow, kAlive);
  EXPECT_NE(html.find("The dispatch service refused the key (&lt;b&gt;no&lt;/b&gt;) · 0 calls "
                      "waiting · 2 calls set aside"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<code>a&amp;b</code>: &lt;i&gt;"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
}

// A connected agent's report with `extra` members at the end of "captures"
// and of "delivery", and `state` as its connection.
std::string Report(const std::string& state, const std::string& captures,
                   const std::string& delivery = "") {
  // The fixed member in "delivery" and in "captures" lets extra members be appended, each starting
  // with its own comma, and the JSON stays valid. The null confirmation time also shows that such
  // a value is skipped.
  return R"({"pid":42,"updatedAt":"2026-12-15T10:04:00Z","connection":{"state":")" + state +
         R"(","site":"M","lastError":"dial: refused"},)"
         R"("delivery":{"lastConfirmedAt":null)" +
         delivery + R"(},"captures":{"unreadable":0)" + captures + "}}";
}

bool Has(const std::string& html, const std::string& text) {
  return html.find(text) != std::string::npos;
}

TEST(StatusPanel, SaysWhatTheCountOfCallsWaitingCannotShow) {
  const std::string swept = R"(,"lastSweepAt":"2026-12-15T09:50:00Z")";
  struct Case {
    const char* name;
    std::string report;
    std::string want;  // empty: no problem line at all
  };
  // Where a time would follow, the expected text stops just before it, because it is printed in
  // local time.
  const Case cases[] = {
      {"connected and swept", Report("connected", swept), ""},
      {"an outage", Report("dialling", swept), "New captures not looked at since "},
      {"refused since the start", Report("refused", ""),
       "New captures not looked at since the agent started: the dispatch service refused the "
       "key"},
      {"folder missing",
       Report("connected", swept + R"(,"folderMissingSince":"2026-12-15T09:00:00Z")"),
       "The captures folder has been missing since "},
      {"dropped for room", Report("connected", swept, R"(,"droppedForRoom":3)"),
       "3 calls dropped to make room since the agent started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = renderStatus(c.report, kNow, kAlive);
    // This carries the check for the case with an empty want, since searching for an empty string
    // succeeds in any text.
    EXPECT_EQ(Has(html, "problem-line"), !c.want.empty()) << html;
    EXPECT_TRUE(Has(html, c.want)) << html;
  }
  const std::string outage = renderStatus(Report("dialling", swept), kNow, kAlive);
  EXPECT_TRUE(Has(outage, ": the dispatch service cannot be reached</p>")) << outage;
}

// A confirmation dated ahead of the clock (written before the clock was set
// back) is not "just now", and captures waiting for room are counted.
TEST(StatusPanel, AheadTimesAndCapturesWaitingForRoomAreShownAsTheyAre) {
  // The queue's 2 pending and 1 sent make the 3 calls waiting. The confirmation lies three hours
  // ahead of kNow, well past the one minute that still reads "just now".
  const std::string report =
      R"({"pid":42,"updatedAt":"2026-12-15T10:04:00Z","connection":{"state":"connected",)"
      R"("site":"M"},"queue":{"pending":2,"sent":1},"delivery":{"lastConfirmedAt":)"
      R"("2026-12-15T13:04:00Z","waitingForRoom":3},"captures":{"unreadable":0}})";
  const std::string html = renderStatus(report, kNow, kAlive);
  EXPECT_TRUE(Has(html, "3 calls waiting · 3 captures waiting for room in the spool")) << html;
  EXPECT_TRUE(Has(html, "last confirmed at ")) << html;
  EXPECT_TRUE(Has(html, " (ahead of this machine's clock)")) << html;
  EXPECT_FALSE(Has(html, "just now")) << html;
}

#ifndef _WIN32
// The panel asks the agent's spool lock before it says the agent is not
// running: a report that could not be written leaves the last run's
// "stopped" in place while the agent delivers. A settings file that cannot
// be read is named as such.
TEST(StatusPanel, ARunningAgentWhoseReportStandsStillIsNotCalledStopped) {
  corvane::testing::TempDir tmp;
  const std::string config = tmp / "config.json";
  const std::string spool = tmp / "spool";
  std::filesystem::create_directories(spool);
  corvane::testing::WriteTextFile(config, R"({"spoolDir": ")" + spool + R"("})");
  corvane::testing::WriteTextFile(
      spool + "/status.json",
      R"({"pid":1999999,"updatedAt":"2026-12-15T08:00:00Z","connection":{"state":"stopped"}})");
  // With nobody holding the lock, the "stopped" report is believed. This first look shows that the
  // lock taken below is what changes the answer.
  EXPECT_TRUE(Has(renderStatusOf(config), "The agent is not running"));
  // The test process plays the running agent. The lock has to stay held until the page has been
  // rendered, so this variable must not go out of scope earlier.
  auto held = FileLock::TryLock(spool + "/agent.lock");
  ASSERT_TRUE(held) << held.error().text();
  const std::string html = renderStatusOf(config);
  EXPECT_TRUE(Has(html, "The agent is running, but its status report is not being updated"))
      << html;
  EXPECT_FALSE(Has(html, "not running")) << html;

  // A folder is passed as the settings file: it exists but cannot be read as a file, so the error
  // is not the missing-file one that would give "not running".
  EXPECT_TRUE(Has(renderStatusOf(tmp.path()), "Cannot read the settings file</strong> ("));
}
#endif

TEST(StatusPanel, AReportThatCannotBeReadIsNotAnAgentThatIsNotRunning) {
  corvane::testing::TempDir tmp;
  const std::string path = tmp / "status.json";
  EXPECT_TRUE(Has(renderStatusFile(path, kNow, kAlive), "The agent is not running"));

  // 70 * 1024 is 71680 bytes, above the limit of 65536, so the file is refused by its size and its
  // blank content is never parsed.
  corvane::testing::WriteTextFile(path, std::string(70 * 1024, ' '));
  std::string html = renderStatusFile(path, kNow, kAlive);
  EXPECT_TRUE(Has(html, "<strong>Cannot read the status report</strong> (it is 71680 bytes, "))
      << html;
  EXPECT_FALSE(Has(html, "not running")) << html;

  // The error is made by hand so that the wording is checked for every user, root included, whom
  // file modes would not stop.
  const Error denied = Error::FromCode("open x: Permission denied",
                                       std::make_error_code(std::errc::permission_denied));
  html = renderUnreadable("/srv/spool/status.json", denied);
  EXPECT_TRUE(Has(html,
                  "Cannot read the status report</strong> (permission denied): open this "
                  "page as the service&#39;s account"))
      << html;
  EXPECT_TRUE(Has(html, "<code>/srv/spool/status.json</code>")) << html;

#ifndef _WIN32
  std::filesystem::remove(path);
  // The link's relative target is its own name, so following it never ends. The lookup fails with
  // an error other than "not found", which must not be shown as an agent that is not running.
  std::filesystem::create_symlink("status.json", path);  // a loop, even for root
  html = renderStatusFile(path, kNow, kAlive);
  EXPECT_TRUE(Has(html, "Cannot read the status report")) << html;
  EXPECT_FALSE(Has(html, "not running")) << html;

  if (::geteuid() != 0) {  // root reads whatever the mode says
    // The link has to go first, or the write would follow the loop and fail. With the mode
    // cleared, the file's size can still be looked up through its folder, so it is the read that
    // is refused.
    std::filesystem::remove(path);
    corvane::testing::WriteTextFile(path, "{}");
    std::filesystem::permissions(path, std::filesystem::perms::none);
    html = renderStatusFile(path, kNow, kAlive);
    EXPECT_TRUE(Has(html, "(permission denied): open this page as the service")) << html;
  }
#endif
}

}  // namespace
}  // namespace corvane::setup
