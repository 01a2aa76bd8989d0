/*
 * Checks the quoting rules for Windows and systemd against tables of arguments and the exact text
 * expected, then joins a short command line with each. Raw string literals show the backslashes as
 * they stand in the result.
 */
#include "service/command_line.hpp"

#include <gtest/gtest.h>

namespace corvane::service {
namespace {

TEST(QuoteWindowsArg, QuotesOnlyWhatTheCommandLineWouldSplitOrMisread) {
  struct Case {
    std::string arg;
    std::string want;
  };
  // An argument is put in quotes only if it is empty or holds a space or tab. A quote inside is
  // escaped either way, and backslashes are doubled only before a quote: `a\"b` gets three
  // backslashes but no surrounding quotes, while those in `a\\b c` stay two.
  const Case cases[] = {
      {R"(D:\site\agent.json)", R"(D:\site\agent.json)"},
      {"", R"("")"},
      {R"(C:\Program Files\Auvron\corvane-agent.exe)",
       R"("C:\Program Files\Auvron\corvane-agent.exe")"},
      {"a\tb", "\"a\tb\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"(a\\\"b)"},
      // Backslashes at the end are doubled only when a closing quote follows.
      {R"(C:\a b\)", R"("C:\a b\\")"},
      {R"(C:\ab\\)", R"(C:\ab\\)"},
      {R"(C:\a b\\)", R"("C:\a b\\\\")"},
      {R"(a\\b c)", R"("a\\b c")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(QuoteWindowsArg(c.arg), c.want);
  }
  EXPECT_EQ(WindowsCommandLine({R"(C:\Program Files\a.exe)", "--config", R"(D:\s\agent.json)"}),
            R"("C:\Program Files\a.exe" --config D:\s\agent.json)");
}

TEST(QuoteSystemdArg, EscapesWhatSystemdWouldSplitUnescapeOrExpand) {
  struct Case {
    std::string arg;
    SystemdWord word;
    std::string want;
  };
  // The single quote in "it's" needs no escape inside double quotes. A newline becomes the four
  // characters \x0a, so the command stays on one line.
  const Case cases[] = {
      {"/etc/auvron/corvane-agent.json", SystemdWord::kArgument,
       R"("/etc/auvron/corvane-agent.json")"},
      {"", SystemdWord::kArgument, R"("")"},
      {"/srv/my site/agent.json", SystemdWord::kArgument, R"("/srv/my site/agent.json")"},
      {R"(/srv/say "hi"/it's)", SystemdWord::kArgument, R"("/srv/say \"hi\"/it's")"},
      {R"(/srv/a\b\)", SystemdWord::kArgument, R"("/srv/a\\b\\")"},
      {"/srv/100%/%n", SystemdWord::kArgument, R"("/srv/100%%/%%n")"},
      {"/srv/$HOME/${X}", SystemdWord::kArgument, R"("/srv/$$HOME/$${X}")"},
      // systemd expands no variable in the program's own path.
      {"/opt/$x/100%", SystemdWord::kProgram, R"("/opt/$x/100%%")"},
      {"/srv/a\nb\x7f", SystemdWord::kArgument, R"("/srv/a\x0ab\x7f")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(QuoteSystemdArg(c.arg, c.word), c.want);
  }
  // The same "$a" is left alone in the program and doubled in the argument, which shows that the
  // position decides.
  EXPECT_EQ(SystemdCommandLine({"/opt/$a", "--config", "/etc/$a"}),
            R"("/opt/$a" "--config" "/etc/$$a")");
}

}  // namespace
}  // namespace corvane::service
