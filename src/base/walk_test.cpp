/*
 * Runs Walk over small trees built on the real file system and checks the order, the paths, the
 * stopping and the metadata that the callback sees. Each test writes its files under the fixture's
 * temporary directory, walks them with a lambda that records or counts what it is given, and
 * compares the record once Walk has returned. No test passes a report or a memo, so directories
 * are listed afresh each time. Tests that rest on POSIX links or on metadata read on demand are
 * left out on Windows.
 */
#include "base/walk.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  ::corvane::testing::TempDir tmp_;
  std::string Path(const std::string& name) const { return tmp_ / name; }
  void Write(const std::string& name, const std::string& text = "x") {
    ::corvane::testing::WriteTextFile(Path(name), text);
  }
  // Every entry as "<path below the root>" with a trailing "/" for directories.
  std::vector<std::string> Collect(const std::string& root) {
    std::vector<std::string> seen;
    auto walked = Walk(root, [&](const WalkEntry& e) {
      // Cuts the root and one separator off the front, so `root` has to be given already cleaned:
      // Walk reports paths under the cleaned root, and a trailing slash here would shift the cut.
      std::string rel = e.path().substr(root.size() + 1);
      seen.push_back(e.IsDir() ? rel + "/" : rel);
      return WalkStep::kContinue;
    });
    EXPECT_TRUE(walked) << walked.error().text();
    return seen;
  }

  const std::string& dir_ = tmp_.path();
};

TEST_F(WalkTest, VisitsEachDirectoryInByteOrderBeforeDescending) {
  // The order is by name within one directory, not by whole path. "C.json" leads because 'C' is
  // 0x43 and 'a' is 0x61, and "a" sorts before "a.json" as its prefix, so all of a/ is walked
  // first. Sorting whole paths would put "a.json" before "a/y", as '.' is 0x2E and '/' is 0x2F.
  for (const char* name : {"b.json", "a.wav", "a.json", "C.json", "a/z.json", "a/y/x.json"}) {
    Write(name);
  }
  // A directory with nothing in it must still be reported as an entry.
  fs::create_directories(Path("empty"));
  EXPECT_EQ(Collect(dir_),
            (std::vector<std::string>{"C.json", "a/", "a/y/", "a/y/x.json", "a/z.json", "a.json",
                                      "a.wav", "b.json", "empty/"}));
}

#ifndef _WIN32  // links need privileges there; see files_windows_test.cpp
TEST_F(WalkTest, DoesNotFollowSymbolicLinks) {
  Write("outside/secret.json");
  fs::create_directories(Path("root"));
  fs::create_directory_symlink(Path("outside"), Path("root/linked"));
  Write("root/real.json");

  // The link shows up without a trailing "/" and nothing from behind it appears, so it was
  // reported but not entered.
  EXPECT_EQ(Collect(Path("root")), (std::vector<std::string>{"linked", "real.json"}));
  // Starts as true so that the final check also fails if "linked" is never visited.
  bool linked_is_dir = true;
  ASSERT_TRUE(Walk(Path("root"), [&](const WalkEntry& e) {
    if (e.name() == "linked") {
      auto info = e.Info();
      EXPECT_TRUE(info);
      linked_is_dir = info->is_dir;
    }
    return WalkStep::kContinue;
  }));
  EXPECT_FALSE(linked_is_dir);
}

#endif

TEST_F(WalkTest, StopEndsTheWholeWalkAtOnce) {
  for (const char* name : {"a/1.json", "a/2.json", "b/3.json"}) Write(name);
  std::vector<std::string> seen;
  // A stop still returns success. Neither "2.json" in the same directory nor "b" beside the parent
  // may be seen, so the stop has to pass up through each level.
  ASSERT_TRUE(Walk(dir_, [&](const WalkEntry& e) {
    seen.emplace_back(e.name());
    return e.name() == "1.json" ? WalkStep::kStop : WalkStep::kContinue;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "1.json"}));
}

TEST_F(WalkTest, MissingRootIsAnEmptyWalkAndAFileRootAnError) {
  int calls = 0;
  auto count = [&](const WalkEntry&) {
    ++calls;
    return WalkStep::kContinue;
  };
  EXPECT_TRUE(Walk(Path("missing"), count));
  Write("plain");
  auto walked = Walk(Path("plain"), count);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().text(), "open " + Path("plain") + ": not a directory");
  // Covers both walks above: neither the missing root nor the plain file may reach the callback.
  EXPECT_EQ(calls, 0);
}

TEST_F(WalkTest, PathsJoinTheCleanedRoot) {
  Write("d/c.json");
  std::vector<std::string> paths;
  // The doubled and the trailing slash must be gone from the reported path, which is built on the
  // cleaned root.
  ASSERT_TRUE(Walk(dir_ + "//d/", [&](const WalkEntry& e) {
    paths.push_back(e.path());
    return WalkStep::kContinue;
  }));
  EXPECT_EQ(paths, std::vector<std::string>{Path("d/c.json")});
}

TEST_F(WalkTest, InfoAndSiblingReadMetadataThroughTheDirectory) {
  Write("d/call.json", "{}");
  // Ten bytes against the two of call.json, so a Sibling that returned the entry's own metadata
  // would fail the size check.
  Write("d/call.wav", "0123456789");
  // Whole seconds: NTFS keeps 100 ns ticks.
  const fs::file_time_type when =
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) -
      std::chrono::hours(5);
  fs::last_write_time(Path("d/call.wav"), when);

  // Counts the visits to call.json, since the checks inside the lambda would pass unnoticed if it
  // were never reached.
  int checked = 0;
  ASSERT_TRUE(Walk(dir_, [&](const WalkEntry& e) {
    if (e.name() != "call.json") return WalkStep::kContinue;
    ++checked;
    auto own = e.Info();
    EXPECT_TRUE(own);
    EXPECT_EQ(own->size, 2);
    EXPECT_FALSE(own->is_dir);
    auto wav = e.Sibling("call.wav");
    EXPECT_TRUE(wav);
    EXPECT_EQ(wav->size, 10);
    EXPECT_EQ(wav->modified, std::chrono::file_clock::to_sys(when));
    // Neither in d/ nor at the root: the error has to name the path in the entry's own directory.
    auto missing = e.Sibling("other.wav");
    EXPECT_FALSE(missing);
    EXPECT_TRUE(IsNotExist(missing.error()));
    EXPECT_EQ(missing.error().text(),
              "stat " + Path("d/other.wav") + ": no such file or directory");
    return WalkStep::kContinue;
  }));
  EXPECT_EQ(checked, 1);
}

#ifndef _WIN32  // a Windows listing carries each entry's metadata as listed
TEST_F(WalkTest, EntryThatVanishedIsReportedAsUnreadable) {
  Write("gone.json");
  Write("kept.json");
  ASSERT_TRUE(Walk(dir_, [&](const WalkEntry& e) {
    if (e.name() == "gone.json") {
      // The name was listed before the callback ran, so the entry is visited although its file is
      // now gone. The removal has to come before the first Info call, because metadata once read
      // is kept in the entry.
      fs::remove(e.path());
      EXPECT_FALSE(e.Info());
    } else {
      EXPECT_TRUE(e.Info());
    }
    return WalkStep::kContinue;
  }));
}

#endif

}  // namespace
}  // namespace corvane
