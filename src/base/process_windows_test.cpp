/*
 * Checks the Windows process functions against a helper program that the tests expect to echo its
 * arguments, exit with a code, sleep or start a grandchild. Child finds the helper through
 * ExecutablePath, so most tests depend on that function too. RunningChildren then shows whether a
 * kill left any helper behind.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <filesystem>

#include "base/process.hpp"
#include "base/win32.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr char kChildName[] = "corvane_process_child.exe";

// The helper child, built beside this test.
std::string Child() {
  auto self = ExecutablePath();
  // EXPECT, because ASSERT cannot be used in a function that returns a value; on failure the
  // result is just the helper's bare name.
  EXPECT_TRUE(self) << self.error().text();
  return (std::filesystem::path(self.value_or("")).parent_path() / kChildName).string();
}

// Counts by file name over the whole system, so a helper started by another test run at the same
// time would be counted as well.
int RunningChildren() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is filled in first.
  entry.dwSize = sizeof entry;
  int n = 0;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (Narrow(entry.szExeFile) == kChildName) ++n;
  }
  CloseHandle(snapshot);
  return n;
}

TEST(RunCombined, PassesEachArgumentWholeAndKeepsAnyExitCode) {
  // Arguments the command line must quote and escape to hand back intact.
  const std::vector<std::string> args = {
      "exit", "7", "", "two words", R"(say "hi")", R"(C:\a b\)", R"(a\\"b)", "caf\u00e9 $HOME;*"};
  std::vector<std::string> argv = {Child()};
  argv.insert(argv.end(), args.begin(), args.end());
  Context ctx;
  auto done = RunCombined(argv, ctx, Steady::now() + 20s);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->exit_code, 7);
  std::string want;
  for (const auto& a : args) want += a + "\n";
  // Standard error joins the same output after the echoed arguments. The empty third argument has
  // to show up as an empty line.
  want += "err\n";
  EXPECT_EQ(done->output, want);
}

TEST(RunForOutput, ReturnsStandardOutputOrSaysWhyNot) {
  Context ctx;
  auto out = RunForOutput({Child(), "--version"}, ctx, Steady::now() + 20s);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "--version\n");  // standard error discarded

  auto failed = RunForOutput({Child(), "exit", "3"}, ctx, Steady::now() + 20s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 3");

  auto missing = RunForOutput({R"(C:\nonexistent\program.exe)"}, ctx, Steady::now() + 20s);
  ASSERT_FALSE(missing);
  // The reason is worded as in the POSIX tests.
  EXPECT_EQ(missing.error().text(),
            R"(starting C:\nonexistent\program.exe: no such file or directory)");
}

TEST(RunForOutput, KillsAChildThatOutlivesItsDeadlineOrItsContext) {
  Context ctx;
  auto late = RunForOutput({Child(), "sleep", "30000"}, ctx, Steady::now() + 500ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "signal: killed");

  // A grandchild holding the output open is ended with the child.
  auto held = RunForOutput({Child(), "spawn", "30000"}, ctx, Steady::now() + 2s);
  // Reading goes on while any process holds the write end, so this call lasts until its 2 s
  // deadline; ending the job then takes the grandchild too, where ending the child alone would
  // not.
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), "signal: killed");
  EXPECT_EQ(RunningChildren(), 0);

  ctx.Cancel();
  // The 60 s deadline lies beyond the 30 s sleep, so only the cancellation can lead to the kill
  // expected here.
  auto cancelled = RunForOutput({Child(), "sleep", "30000"}, ctx, Steady::now() + 60s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "signal: killed");
  EXPECT_EQ(RunningChildren(), 0);
}

TEST(ExecutablePath, IsThisProgramsAbsolutePath) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().text();
  const std::filesystem::path p(*path);
  EXPECT_TRUE(p.is_absolute()) << *path;
  EXPECT_EQ(p.filename().string(), "corvane_process_windows_test.exe");
  // Resolving links yields a path with this prefix, which ExecutablePath must strip.
  EXPECT_FALSE(path->starts_with(R"(\\?\)")) << *path;
}

TEST(LookPath, FindsAProgramThroughPathWithItsExtension) {
  auto cmd = LookPath("cmd");
  ASSERT_TRUE(cmd) << cmd.error().text();
  // The extension is appended as PATHEXT spells it, not as the file on disk does, so either case
  // can come back.
  EXPECT_TRUE(std::filesystem::path(*cmd).filename().string() == "cmd.exe" ||
              std::filesystem::path(*cmd).filename().string() == "cmd.EXE")
      << *cmd;
  auto missing = LookPath("no-such-tool");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), R"(exec: "no-such-tool": executable file not found in %PATH%)");
  // A full path with an extension is checked as given, without PATH or PATHEXT.
  EXPECT_TRUE(LookPath(Child()));
}

}  // namespace
}  // namespace corvane
