#include "setup/status_panel.hpp"

#include <gtest/gtest.h>

namespace corvane::setup {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T10:04:00Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797329040));
const AliveFn kAlive = [](std::int64_t pid) { return pid == 42; };

TEST(StatusPanel, SaysNotRunningUnlessAFreshReportOfALiveProcess) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool running;
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = renderStatus(c.text, kNow, kAlive);
    EXPECT_EQ(html.find("The agent is not running") == std::string::npos, c.running) << html;
  }
}

TEST(StatusPanel, FieldsOfTheWrongTypeAreSkippedAndValuesEscaped) {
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

}  // namespace
}  // namespace corvane::setup
