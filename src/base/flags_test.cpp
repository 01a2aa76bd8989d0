/*
 * Checks flag parsing from the caller's side: a helper builds a fresh set with one string and one
 * boolean flag, parses with output sent to a string stream, and returns the outcome as plain
 * values. Two tables run through it, one of accepted command lines and one of rejected ones, and a
 * last test looks at the help error itself.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane {
namespace {

struct Parsed {
  bool ok;
  std::string config;
  bool version;
  std::vector<std::string> rest;
  std::string output;
};

// The results are copied out because the flag pointers die with the local set, and they are read
// only after Parse has written them.
Parsed ParseArgs(const std::vector<std::string>& args) {
  std::ostringstream out;
  FlagSet flags("corvane-agent", &out);
  std::string* config = flags.String("config", "/etc/c.json", "path to the config file");
  bool* version = flags.Bool("version", false, "print the version and exit");
  const bool ok = flags.Parse(args).has_value();
  return {ok, *config, *version, flags.Args(), out.str()};
}

TEST(FlagSet, AcceptsOneOrTwoDashesAndBothValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool version;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "/etc/c.json", false, {}},
      {{"-config", "a"}, "a", false, {}},
      {{"--config", "a"}, "a", false, {}},
      {{"-config=a"}, "a", false, {}},
      {{"--config=a=b"}, "a=b", false, {}},
      {{"--config="}, "", false, {}},
      {{"-version"}, "/etc/c.json", true, {}},
      {{"--version=false", "-config", "x"}, "x", false, {}},
      {{"-version", "extra", "-config", "x"}, "/etc/c.json", true, {"extra", "-config", "x"}},
      {{"--", "-version"}, "/etc/c.json", false, {"-version"}},
      {{"-", "-version"}, "/etc/c.json", false, {"-", "-version"}},
      {{"-config", "-version"}, "-version", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = ParseArgs(c.args);
    EXPECT_TRUE(parsed.ok) << parsed.output;
    EXPECT_EQ(parsed.config, c.config);
    EXPECT_EQ(parsed.version, c.version);
    EXPECT_EQ(parsed.rest, c.rest);
    // A successful parse must print nothing.
    EXPECT_EQ(parsed.output, "");
  }
}

// Flags appear in name order; version shows no default because PrintUsage leaves out a false one.
const char kListing[] =
    "Usage of corvane-agent:\n"
    "  -config string\n"
    "    \tpath to the config file (default \"/etc/c.json\")\n"
    "  -version\n"
    "    \tprint the version and exit\n";

TEST(FlagSet, ErrorsPrintTheMessageThenTheListing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"--config"}, "flag needs an argument: -config\n"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error\n"},
      {{"---config"}, "bad flag syntax: ---config\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-h"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    // Names the case by its first argument, so each entry needs at least one.
    SCOPED_TRACE(c.args[0]);
    auto parsed = ParseArgs(c.args);
    EXPECT_FALSE(parsed.ok);
    // The help cases have an empty message, so their expected output is the listing alone.
    EXPECT_EQ(parsed.output, c.message + kListing);
  }
}

TEST(FlagSet, HelpIsReportedAsItsOwnError) {
  std::ostringstream out;
  FlagSet flags("x", &out);
  auto parsed = flags.Parse({"-help"});
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(Is(parsed.error(), ErrHelp));
}

}  // namespace
}  // namespace corvane
