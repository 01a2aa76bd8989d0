#include "base/log_file.hpp"

#ifdef _WIN32
#include <windows.h>
#endif
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "support/process.hpp"
#ifdef _WIN32
#include "base/win32.hpp"
#endif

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

// Every line the files hold, oldest file first.
std::string AllLines(const std::string& path, int keep) {
  std::string out;
  for (int n = keep; n >= 0; --n) {
    const std::string name = n == 0 ? path : path + "." + std::to_string(n);
    // Read through the file layer: the name need not be in the ANSI code page.
    if (auto text = ReadFile(name)) out += *text;
  }
  return out;
}

// A file in the way that cannot be replaced (a directory here, a file a
// viewer holds on Windows) stops the shift where it stands: nothing is
// renamed over it, no old file goes, lines go on into the live file past the
// bound, and once the way is free the files move on with nothing lost but
// the oldest beyond the kept ones.
TEST(RotatingLogFile, AFileInTheWayLosesNoLines) {
  TempDir dir;
  const std::string path = dir / "agent.log";
  fs::create_directories(path + ".3/held");  // where the oldest beyond two goes
  RotatingLogFile log(path, 20, 2);
  std::string written;
  const auto write = [&](int i) {
    const std::string line = "line " + std::to_string(i) + " of seven\n";  // 17 bytes
    written += line;
    log.Write(line);
  };
  for (int i = 1; i <= 6; ++i) write(i);
  // Lines 1 and 2 filled the two old files; line 3 waits in ".0" for ".2"
  // to move on, and the live file takes lines 4 to 6 since it cannot move.
  EXPECT_EQ(ReadTextFile(path + ".2"), "line 1 of seven\n");
  EXPECT_EQ(ReadTextFile(path + ".1"), "line 2 of seven\n");
  EXPECT_EQ(ReadTextFile(path + ".0"), "line 3 of seven\n");
  EXPECT_EQ(ReadTextFile(path), "line 4 of seven\nline 5 of seven\nline 6 of seven\n");

  // With the way free, the cut-short move is finished first.
  fs::remove_all(path + ".3");
  write(7);
  EXPECT_FALSE(fs::exists(path + ".0"));
  EXPECT_FALSE(fs::exists(path + ".3"));
  EXPECT_EQ(ReadTextFile(path + ".2"), "line 3 of seven\n");
  EXPECT_EQ(ReadTextFile(path + ".1"), "line 4 of seven\nline 5 of seven\nline 6 of seven\n");
  EXPECT_EQ(ReadTextFile(path), "line 7 of seven\n");
  EXPECT_EQ(AllLines(path, 2), written.substr(written.find("line 3")));
}

TEST(RotatingLogFile, AFolderNamedOutsideTheAnsiCodePageKeepsItsLog) {
  TempDir dir;
  const std::string folder = dir / "\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB";  // "журнал"
  ASSERT_TRUE(MakeDirs(folder));
  {
    RotatingLogFile log(folder + "/agent.log", 10, 1);
    log.Write("first line\n");
    log.Write("second\n");
  }
  EXPECT_EQ(AllLines(folder + "/agent.log", 1), "first line\nsecond\n");
}

#ifdef _WIN32
// Most Windows log viewers open the file without sharing delete, so the live
// file cannot be renamed while they look at it.
TEST(RotatingLogFile, ALiveFileAViewerHoldsKeepsGrowingAndTheOldOnesStay) {
  TempDir dir;
  const std::string path = dir / "agent.log";
  RotatingLogFile log(path, 100, 3);
  for (int n = 1; n <= 3; ++n) {
    ::corvane::testing::WriteTextFile(path + "." + std::to_string(n), "old " + std::to_string(n));
  }
  log.Write("held from the start\n");
  HANDLE viewer =
      CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  const std::string line(40, 'x');
  for (int i = 0; i < 23; ++i) log.Write(line + "\n");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(ReadTextFile(path + "." + std::to_string(n)), "old " + std::to_string(n));
  }
  EXPECT_EQ(fs::file_size(path), 20u + 23u * 41u);

  // Once the viewer lets go, the next bound (at most another 100 bytes on)
  // moves it all along.
  CloseHandle(viewer);
  for (int i = 0; i < 3 && ReadTextFile(path + ".1").starts_with("old"); ++i) {
    log.Write(line + "\n");
  }
  EXPECT_TRUE(ReadTextFile(path + ".1").starts_with("held from the start\n"));
  EXPECT_EQ(ReadTextFile(path + ".2"), "old 1");
  EXPECT_EQ(ReadTextFile(path + ".3"), "old 2");
  EXPECT_LE(fs::file_size(path), 100u);
}

// A viewer holding an old file rather than the live one: the chain stops
// there, and no other old file is dropped while nothing can take its place.
TEST(RotatingLogFile, AnOldFileAViewerHoldsCostsNoOtherFile) {
  TempDir dir;
  const std::string path = dir / "agent.log";
  for (int n = 1; n <= 3; ++n) {
    ::corvane::testing::WriteTextFile(path + "." + std::to_string(n), "old " + std::to_string(n));
  }
  RotatingLogFile log(path, 20, 3);
  HANDLE viewer =
      CreateFileW(WidePath(path + ".1").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 6; ++i) log.Write("line " + std::to_string(i) + " of six\n");
  const std::string all = AllLines(path, 4) + ReadFile(path + ".0").value_or("");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(all.find("old " + std::to_string(n)), std::string::npos) << all;
  }
  CloseHandle(viewer);
}
#endif

}  // namespace
}  // namespace corvane
