/*
 * Checks the lock from both sides: a second attempt in the same process is refused while the first
 * lock lives, and a child process shows that the holder's id comes from the system. Each test
 * works in its own temporary directory. The hard-link test covers both success and a name already
 * taken.
 */
#include "base/file_lock.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/process.hpp"

namespace corvane {
namespace {

using corvane::testing::TempDir;

TEST(FileLock, OneHolderAtATimeAndItsNoteIsReadableMeanwhile) {
  TempDir dir;
  const std::string path = dir / "agent.lock";
  std::optional<FileLock> first;
  {
    auto taken = FileLock::TryLock(path);
    ASSERT_TRUE(taken) << taken.error().text();
    // Moved out of the block so that `first` is the sole owner and the reset below really releases
    // the lock.
    first.emplace(std::move(*taken));
  }
  ASSERT_TRUE(first->WriteNote("4242\n"));
  // Shorter than the first note, so the later read would show any leftover of it.
  ASSERT_TRUE(first->WriteNote("42\n"));
  auto second = FileLock::TryLock(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrLockHeld));
  EXPECT_EQ(second.error().text(), path + ": locked by another process");
  EXPECT_EQ(ReadLockNote(path), "42\n");

  first.reset();
  auto third = FileLock::TryLock(path);
  EXPECT_TRUE(third);
  // The parent directory is missing, so the open fails before any locking; the error must not look
  // like a held lock.
  auto waited = FileLock::Wait(dir / "missing/x.lock");
  ASSERT_FALSE(waited);
  EXPECT_FALSE(Is(waited.error(), ErrLockHeld));
}

#ifndef _WIN32
// The lock table names the holder truly, whatever the file's note says.
TEST(LockHolder, NamesTheProcessTheSystemSaysHoldsTheLock) {
  TempDir dir;
  const std::string path = dir / "agent.lock";
  EXPECT_EQ(LockHolder(path), std::nullopt);
  {
    auto mine = FileLock::TryLock(path);
    ASSERT_TRUE(mine) << mine.error().text();
    // The note names process 1 on purpose, to show that LockHolder does not read it.
    ASSERT_TRUE(mine->WriteNote("1\n"));
    EXPECT_EQ(LockHolder(path), OwnProcessId());
  }
  EXPECT_EQ(LockHolder(path), std::nullopt);
  testing::ChildProcess other({"/usr/bin/python3", "-c",
                               "import fcntl, sys, time\n"
                               "f = open(sys.argv[1], 'a')\n"
                               "fcntl.flock(f, fcntl.LOCK_EX)\n"
                               "print('held', flush=True)\n"
                               "time.sleep(60)\n",
                               path});
  // The child prints only after it has the lock, so the check below cannot run too early.
  ASSERT_TRUE(other.WaitForStdout("held", std::chrono::seconds(20)));
  EXPECT_EQ(LockHolder(path), other.pid());
  EXPECT_EQ(LockHolder(dir / "other.lock"), std::nullopt);
}
#endif

TEST(LinkFile, GivesTheFileASecondName) {
  TempDir dir;
  corvane::testing::WriteTextFile(dir / "a", "x");
  ASSERT_TRUE(LinkFile(dir / "a", dir / "b"));
  EXPECT_EQ(corvane::testing::ReadTextFile(dir / "b"), "x");
  auto again = LinkFile(dir / "a", dir / "b");
  ASSERT_FALSE(again);
  // Only the start is compared, as the system's message may differ.
  EXPECT_EQ(again.error().text().rfind("link " + (dir / "a") + " " + (dir / "b") + ": ", 0), 0u);
}

}  // namespace
}  // namespace corvane
