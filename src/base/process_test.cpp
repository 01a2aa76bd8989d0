/*
 * Runs real system programs through the process functions and checks the captured output, the
 * error texts, the kills and the PATH search. Children that would sleep for 30 seconds show that a
 * deadline or a cancelled context ends the call early.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(RunForOutput, ReturnsStandardOutputOrSaysWhyNot) {
  struct Case {
    std::vector<std::string> argv;
    std::string want_out;
    std::string want_error;
  };
  const Case cases[] = {
      {{"/usr/bin/printf", "%s\\n", "v0.1.3"}, "v0.1.3\n", ""},
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "", "exit status 3"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "", "killed by signal 15"},
      {{"/nonexistent/program"}, "", "starting /nonexistent/program: no such file or directory"},
      // No shell: the argument reaches the program as it is.
      {{"/bin/echo", "$HOME;", "*"}, "$HOME; *\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    Context ctx;
    auto out = RunForOutput(c.argv, ctx, Steady::now() + 10s);
    // An empty want_error marks a case that must succeed.
    if (c.want_error.empty()) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(*out, c.want_out);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.want_error);
    }
  }
}

TEST(RunForOutput, KillsAChildThatOutlivesItsDeadlineOrItsContext) {
  Context ctx;
  auto late = RunForOutput({"/bin/sleep", "30"}, ctx, Steady::now() + 200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "signal: killed");

  // A child that closed its output but runs on is held to the deadline too.
  auto silent = RunForOutput({"/bin/sh", "-c", "exec >&-; sleep 30"}, ctx, Steady::now() + 200ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "signal: killed");

  ctx.Cancel();
  const auto started = Steady::now();
  // The context is cancelled beforehand. Both the sleep and the deadline are 30 s, so finishing
  // within 10 s can only come from the cancellation.
  auto cancelled = RunForOutput({"/bin/sleep", "30"}, ctx, Steady::now() + 30s);
  ASSERT_FALSE(cancelled);
  EXPECT_LT(Steady::now() - started, 10s);
}

TEST(RunCombined, KeepsErrorOutputAndAnyExitCode) {
  Context ctx;
  auto done =
      RunCombined({"/bin/sh", "-c", "echo out; echo err >&2; exit 5"}, ctx, Steady::now() + 10s);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->exit_code, 5);
  // Both streams share one pipe, so the text appears in the order the shell wrote it.
  EXPECT_EQ(done->output, "out\nerr\n");
}

TEST(LookPath, FindsAProgramThroughPathInOrder) {
  testing::TempDir first, second;
  testing::WriteTextFile(second / "tool", "#!/bin/sh\n");
  ::chmod((second / "tool").c_str(), 0755);
  // Not given the execute bit, so the search has to pass over this earlier match and go on to the
  // second folder.
  testing::WriteTextFile(first / "tool", "not executable");
  const char* saved = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string old_path = saved ? saved : "";
  ::setenv("PATH", (first.path() + ":" + second.path()).c_str(), 1);
  auto found = LookPath("tool");
  auto missing = LookPath("no-such-tool");
  ::setenv("PATH", old_path.c_str(), 1);

  // Assertions wait until PATH is restored: a failing ASSERT leaves the test at once and would
  // hand the changed PATH to later tests.
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, second / "tool");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec: \"no-such-tool\": executable file not found in $PATH");
  EXPECT_EQ(LookPath("/bin/sh").value_or(""), "/bin/sh");
}

}  // namespace
}  // namespace corvane
