/*
 * Exercises the shared file helpers against real files in a temporary directory, and the path
 * helpers on plain strings. The file tests arrange what stands at a name (an old file, a
 * directory, a link), call one helper, then check both the reported error text and what is left on
 * disk. Durable writes get the closest look: they stage at "<path>.partial" and then rename, so
 * the tests block each of those steps in turn. Checks that depend on POSIX modes or links are
 * compiled out on Windows.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The test framework builds a new fixture object for each test, so each has its own tmp_ and
// cannot see files left by another.
class FilesTest : public ::testing::Test {
 protected:
  ::corvane::testing::TempDir tmp_;
  std::string Path(const std::string& name) const { return tmp_ / name; }
};

TEST_F(FilesTest, DurableWriteReplacesWholeFileWithModeAndNoPartialLeft) {
  const std::string path = Path("settled.json");
  ASSERT_TRUE(WriteFileDurably(path, "old", kDataFileMode));
  // The second write runs over an existing file with longer content, so the read below shows
  // replacement and not just creation.
  ASSERT_TRUE(WriteFileDurably(path, "new content", kDataFileMode));
  auto read = ReadFile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "new content");
  EXPECT_FALSE(fs::exists(path + ".partial"));
#ifndef _WIN32  // the Windows access list has a test of its own
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(FilesTest, DurableWriteFailuresNameTheStepAndKeepTheOldFile) {
  // A directory where the partial file should go makes the write fail.
  const std::string blocked = Path("blocked.json");
  ASSERT_TRUE(WriteFileDurably(blocked, "old"));
  // Removing a stale partial file does not remove a directory, so the exclusive create that
  // follows finds the name taken and fails.
  fs::create_directory(blocked + ".partial");
  auto written = WriteFileDurably(blocked, "new");
  ASSERT_FALSE(written);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The
  // system's own wording after "open " is left open.
  EXPECT_EQ(written.error().text().rfind("writing " + blocked + ".partial: open ", 0), 0u)
      << written.error().text();
  EXPECT_EQ(*ReadFile(blocked), "old");

  // A directory at the target makes the rename fail; the partial file stays.
  const std::string target = Path("target.json");
  // The write to the partial name succeeds here, so the failure can come only from the rename onto
  // a directory.
  fs::create_directories(fs::path(target) / "child");
  auto replaced = WriteFileDurably(target, "x");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text().rfind("replacing " + target + ": rename ", 0), 0u)
      << replaced.error().text();
  EXPECT_TRUE(fs::exists(target + ".partial"));
}

#ifndef _WIN32  // links need privileges there; see files_windows_test.cpp
TEST_F(FilesTest, StagingNeverWritesThroughWhatStandsAtThePartialName) {
  // Whatever stands at "<path>.partial" is only ever removed: a link's target
  // and a stale file's other names keep their bytes.
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below may not capture anything and receive both
    // paths as arguments.
    void (*plant)(const std::string& partial, const std::string& victim);
  };
  const Case cases[] = {
      {"a link to another file",
       [](const std::string& partial, const std::string& victim) {
         fs::create_symlink(victim, partial);
       }},
      {"a stale file with a second name",
       [](const std::string& partial, const std::string& victim) {
         fs::create_hard_link(victim, partial);
       }},
      {"a link to nowhere",
       [](const std::string& partial, const std::string& victim) {
         fs::remove(victim);
         fs::create_symlink(victim, partial);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("state.json");
    const std::string victim = Path("victim");
    // The cases share one directory, so each round clears the target and the partial name and
    // writes the victim afresh; the last case deletes it.
    fs::remove(path);
    fs::remove(path + ".partial");
    std::ofstream(victim, std::ios::trunc) << "untouched";
    c.plant(path + ".partial", victim);
    // Taken after planting, because the link to nowhere removes its victim. In that case the write
    // must not bring the victim into being through the link.
    const bool victim_existed = fs::exists(victim);

    ASSERT_TRUE(WriteFileDurably(path, "secret"));

    EXPECT_EQ(fs::exists(victim), victim_existed);
    if (victim_existed) {
      EXPECT_EQ(*ReadFile(victim), "untouched");
    }
    // symlink_status does not follow links, so this fails if the planted link itself had been
    // renamed to the target.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(*ReadFile(path), "secret");
    // A plain exists() would follow a dangling link and report false even with the link still
    // there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".partial")));
  }
}

#endif

TEST_F(FilesTest, ReadFileReportsMissingFilesAsNotExist) {
  auto read = ReadFile(Path("missing"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(IsNotExist(read.error()));
  // Wrapping an error with context must keep its cause recognisable to IsNotExist.
  EXPECT_TRUE(IsNotExist(Wrap(read.error(), "loading")));
  EXPECT_EQ(read.error().text(), "open " + Path("missing") + ": no such file or directory");
}

TEST_F(FilesTest, RemoveFileSaysWhatStoodInTheWay) {
  std::ofstream(Path("file")) << "x";
  ASSERT_TRUE(RemoveFile(Path("file")));
  EXPECT_FALSE(fs::exists(Path("file")));

  auto missing = RemoveFile(Path("file"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));

  // Windows refuses a directory as "access denied", which would send a
  // reader looking for a permissions problem that is not there.
  fs::create_directories(Path("dir/inside"));
  auto dir = RemoveFile(Path("dir"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "remove " + Path("dir") + ": is a directory");
  EXPECT_TRUE(fs::is_directory(Path("dir/inside")));
}

TEST_F(FilesTest, MakeDirsCreatesParentsAndRefusesFiles) {
  ASSERT_TRUE(MakeDirs(Path("a/b/c")));
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  // Repeating the call must succeed, since directories that already exist are accepted.
  ASSERT_TRUE(MakeDirs(Path("a/b/c")));
  std::ofstream(Path("file")) << "x";
  auto made = MakeDirs(Path("file/sub"));
  ASSERT_FALSE(made);
  // The error names "file", the element that blocked the way, and not the full path requested.
  EXPECT_EQ(made.error().text(), "mkdir " + Path("file") + ": not a directory");

  // Every element is made as written, ".." included; trailing slashes are fine.
  ASSERT_TRUE(MakeDirs(Path("new/sub/../spool//")));
  EXPECT_TRUE(fs::is_directory(Path("new/sub")));
  EXPECT_TRUE(fs::is_directory(Path("new/spool")));

#ifndef _WIN32
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  // The name is taken by the link, yet it leads to no directory, so it cannot be accepted as an
  // existing one.
  auto dangling = MakeDirs(Path("dangling"));
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().text(), "mkdir " + Path("dangling") + ": file exists");
#endif

  // The system would see only the text before a NUL byte.
  auto nul = MakeDirs(Path("cut") + std::string("\0/x", 3));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().text().ends_with(": invalid argument")) << nul.error().text();
  EXPECT_FALSE(fs::exists(Path("cut")));
}

TEST(Paths, CleanDirAndJoinAreLexical) {
  // dir is the result for the input as written: the last element is cut off before cleaning.
  // "/recorder/audio/" therefore gives "/recorder/audio", and "a/../b" is cut to "a/..", which
  // cleans to ".".
  struct Case {
    std::string in, clean, dir;
  };
  const Case cases[] = {
      {"/recorder/audio", "/recorder/audio", "/recorder"},
      {"/recorder/audio/", "/recorder/audio", "/recorder/audio"},
      {"/recorder//audio/./", "/recorder/audio", "/recorder/audio"},
      {"/", "/", "/"},
      {"audio", "audio", "."},
      {"a/../b", "b", "."},
      {"/../x", "/x", "/"},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(DirOf(c.in), c.dir);
  }
  EXPECT_EQ(DirOf("/recorder/audio"), "/recorder");
  EXPECT_EQ(DirOf("/audio"), "/");
  EXPECT_EQ(DirOf("audio"), ".");
  // Cleaning first drops the trailing slash, so DirOf yields the real parent "/recorder" and the
  // result is a sibling of audio.
  EXPECT_EQ(JoinPath(DirOf(CleanPath("/recorder/audio/")), "spool"), "/recorder/spool");
  EXPECT_EQ(JoinPath(DirOf(CleanPath("/")), "spool"), "/spool");
  EXPECT_EQ(JoinPath(DirOf(CleanPath("audio")), "spool"), "spool");
  EXPECT_EQ(BaseOf("/a/b.json"), "b.json");
}

}  // namespace
}  // namespace corvane
