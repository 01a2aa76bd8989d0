// The command line of the built executable: command words, usage, version,
// flags and configuration errors with their exit codes.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace corvane::testing {
namespace {

// The text is compared whole: `help` must print exactly this on standard output, and an unknown
// command must end its error with it. A change to the agent's usage wording therefore has to be
// made here too.
const char kUsage[] =
    "corvane-agent -- uploads recorded radio calls to Auvron.\n"
    "\n"
    "  corvane-agent                    run the agent\n"
    "  corvane-agent configure [--ui]   set up this site\n"
    "  corvane-agent service <action>   install, uninstall, start, stop or status\n"
    "  corvane-agent update [--check]   install the published release\n"
    "  corvane-agent --version\n"
    "\n"
    "Run `corvane-agent <command> --help` for the flags each one takes.\n";

// The path goes in front as argv[0], which is also the program that gets started, so callers pass
// only the words after it. `args` is taken by value, and the insertion leaves the caller's list
// alone.
ProcessResult Agent(std::vector<std::string> args) {
  args.insert(args.begin(), AgentPath());
  return RunProcess(args);
}

TEST(CommandLine, HelpPrintsUsageToStandardOutput) {
  auto result = Agent({"help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, kUsage);
  EXPECT_EQ(result.err, "");
}

TEST(CommandLine, EveryVersionFormPrintsTheVersionWithoutReadingConfig) {
  for (const char* form : {"version", "-version", "--version", "--version=true"}) {
    SCOPED_TRACE(form);
    // The named config file does not exist, so a form that tried to load it would fail the way
    // "missing.json" does further down, with exit code 2 and logged errors. Exit 0 and an empty
    // standard error show that the version wins first.
    auto result = Agent({form, "--config", "/nonexistent/corvane.json"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "v0.1.2\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(CommandLine, UnknownWordsAreCaseSensitiveAndExitOne) {
  for (const char* word : {"Help", "frobnicate", "VERSION"}) {
    SCOPED_TRACE(word);
    auto result = Agent({word});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("unknown command \"") + word + "\"\n\n" + kUsage);
  }
}

TEST(CommandLine, ServiceNeedsAKnownActionAndAReachableServiceManager) {
  // The first element spells out its type because the list's element type is deduced from it; the
  // bare braces after it could not supply one.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"service"}, {"service", "restart"}}) {
    auto result = Agent(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "service needs one of: install, uninstall, start, stop, status\n");
  }
  // With PATH pointing at an empty directory, systemctl cannot be found even on a machine that has
  // it. The agent itself still starts, because it is run by its path and not looked up.
  TempDir empty;
  auto status = RunProcess({AgentPath(), "service", "status"}, "", {{"PATH", empty.path()}});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.err, "exec: \"systemctl\": executable file not found in $PATH\n");
}

// The flag differs from the word `help`: it exits 1 and writes to standard error. The default
// config path is matched only up to its opening quote, so the test does not depend on its value.
TEST(CommandLine, HelpFlagPrintsTheFlagListingAndExitsOne) {
  for (const char* form : {"-h", "--help", "-help"}) {
    SCOPED_TRACE(form);
    auto result = Agent({form});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("-config string"), std::string::npos);
    EXPECT_NE(result.err.find("path to the config file (default \""), std::string::npos);
    EXPECT_NE(result.err.find("-source-id string"), std::string::npos);
    EXPECT_NE(result.err.find("override the recorder name from the config file"),
              std::string::npos);
    EXPECT_NE(result.err.find("print the version and exit"), std::string::npos);
  }
}

TEST(CommandLine, BadFlagsExitOneNamingTheFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-config"}, "flag needs an argument: -config\n"},
      {{"--version=maybe"}, "invalid boolean value \"maybe\" for -version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto result = Agent(c.args);
    EXPECT_EQ(result.exit_code, 1);
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with check. Note the spelling: `--bogus` comes back as `-bogus`, with one dash.
    EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
  }
}

TEST(CommandLine, UnusableConfigurationLogsTwoErrorsAndExitsTwo) {
  TempDir dir;
  // `{}` alone is valid JSON, so the UTF-8 byte order mark in front is all there is to object to.
  // The hex escape ends at `{`, which is not a hex digit.
  WriteTextFile(dir / "bom.json", "\xEF\xBB\xBF{}");
  // This is well-formed JSON with a number of the wrong kind, so it shows that code 02 covers type
  // mismatches as well as syntax errors.
  WriteTextFile(dir / "fraction.json", R"({"minDurationMs": 1.5})");
  struct Case {
    std::string path;
    std::string err;
  };
  // Two of the expected errors run to their closing quote and are matched in full. The one for
  // bom.json stops at the colon, leaving the parser's own wording open.
  const Case cases[] = {
      {dir / "missing.json", "err=\"[ERROR - 01] cannot read config " + (dir / "missing.json") +
                                 ": open " + (dir / "missing.json") +
                                 ": no such file or directory\""},
      {dir / "bom.json", "err=\"[ERROR - 02] config " + (dir / "bom.json") + " is not valid JSON:"},
      {dir / "fraction.json",
       "err=\"[ERROR - 02] config " + (dir / "fraction.json") +
           " is not valid JSON: minDurationMs: expected an integer, got number 1.5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = Agent({"--config", c.path});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("level=ERROR msg=\"configuration is unusable\" " + c.err),
              std::string::npos)
        << result.err;
    // The path is checked apart from the error because the bom.json case does not pin the text
    // between them. The newline makes it the last field of its log line.
    EXPECT_NE(result.err.find(" path=" + c.path + "\n"), std::string::npos) << result.err;
    EXPECT_NE(
        result.err.find("level=ERROR msg=\"run `corvane-agent configure` to set this site up\"\n"),
        std::string::npos);
  }
}

TEST(CommandLine, InvalidSettingsAreReportedByCode) {
  TempDir dir;
  WriteTextFile(dir / "c.json",
                R"({"apiKey": "not-a-key", "destinationUrl": "ws://x", "capturesDir": "/nope"})");
  // This file parses, so the run gets past the 02 errors to the check of the values. Only the
  // key's message is looked for, and other text may surround it.
  auto result = Agent({"-config=" + (dir / "c.json")});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(
      result.err.find("err=\"[ERROR - 03] API key is not valid; it should look like a uuid\""),
      std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace corvane::testing
