#include "base/log_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ReadTextFile;
using testing::TempDir;
using testing::WriteTextFile;

TEST(RotatingLogFile, KeepsWholeLinesInABoundedNumberOfFiles) {
  TempDir dir;
  const std::string path = dir / "corvane-agent.log";
  WriteTextFile(path, "line 0 from before\n");  // 19 bytes, continued
  {
    RotatingLogFile log(path, 40, 2);
    // 18 bytes each: two to a file.
    for (int i = 1; i <= 6; ++i) log.Write("line " + std::to_string(i) + " of the run\n");
  }
  // The file with lines 0 and 1 was the oldest beyond two and is gone.
  EXPECT_EQ(ReadTextFile(path), "line 6 of the run\n");
  EXPECT_EQ(ReadTextFile(path + ".1"), "line 4 of the run\nline 5 of the run\n");
  EXPECT_EQ(ReadTextFile(path + ".2"), "line 2 of the run\nline 3 of the run\n");
  EXPECT_FALSE(fs::exists(path + ".3"));
}

TEST(RotatingLogFile, ALineLongerThanTheLimitStillGoesInWhole) {
  TempDir dir;
  const std::string path = dir / "agent.log";
  RotatingLogFile log(path, 10, 1);
  log.Write("a line longer than ten bytes\n");
  log.Write("b\n");
  EXPECT_EQ(ReadTextFile(path + ".1"), "a line longer than ten bytes\n");
  EXPECT_EQ(ReadTextFile(path), "b\n");
#ifndef _WIN32  // access lists stand for modes there, tested in files_windows_test
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(RotatingLogFile, AnUnwritableFileLosesLinesQuietly) {
  TempDir dir;
  fs::create_directory(dir / "a-directory");
  RotatingLogFile log(dir / "a-directory", 100, 2);
  log.Write("nowhere to go\n");
  EXPECT_TRUE(fs::is_directory(dir / "a-directory"));
}

}  // namespace
}  // namespace corvane
