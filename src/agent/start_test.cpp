// The spool's lock as a second start meets it: who holds it, and whether
// that holder is another running process.
#include "agent/start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/process.hpp"

namespace corvane::agent {
namespace {

using corvane::testing::ChildProcess;
using corvane::testing::TempDir;
using corvane::testing::WriteTextFile;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A process that holds `path`'s lock and leaves its content alone, as a
// program that is not an agent would.
std::unique_ptr<ChildProcess> HoldLock(const std::string& path, bool note_own_pid) {
  auto holder = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-c",
                               "import fcntl, os, sys, time\n"
                               "f = open(sys.argv[1], 'a')\n"
                               "fcntl.flock(f, fcntl.LOCK_EX)\n"
                               "if sys.argv[2] == 'note':\n"
                               "    f.truncate(0); f.write(str(os.getpid()) + '\\n'); f.flush()\n"
                               "print('held', flush=True)\n"
                               "time.sleep(60)\n",
                               path, note_own_pid ? "note" : "leave"});
  if (!holder->WaitForStdout("held", 20s)) return nullptr;
  return holder;
}

// The id of a process that has ended.
std::int64_t DeadPid() {
  ChildProcess gone({"/bin/true"});
  const std::int64_t pid = gone.pid();
  gone.Wait(10s);
  return pid;
}

TEST(LockSpool, NamesTheHolderTheSystemKnowsAndSaysWhetherItIsAnotherProcess) {
  TempDir dir;
  const std::string spool = dir / "spool";
  const std::string lock = spool + "/agent.lock";
  ASSERT_TRUE(MakeDirs(spool));

  // Another agent: the pid it noted is the holder's.
  {
    auto agent = HoldLock(lock, true);
    ASSERT_TRUE(agent);
    auto refused = LockSpool(spool);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrLockHeld));
    EXPECT_TRUE(Is(refused.error(), ErrSpoolInUse));
    EXPECT_EQ(refused.error().text(),
              fmt::format("another corvane-agent (pid {}) is already running on the spool {}; "
                          "stop it first, or give this one its own spoolDir",
                          agent->pid(), spool));
  }
  // Something else, over the note of an agent long gone.
  {
    const std::int64_t gone = DeadPid();
    WriteTextFile(lock, fmt::format("{}\n", gone));
    auto other = HoldLock(lock, false);
    ASSERT_TRUE(other);
    auto refused = LockSpool(spool);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrSpoolInUse));
    EXPECT_EQ(refused.error().text(),
              fmt::format("another process (pid {}) holds the lock of the spool {}; stop it "
                          "first, or give this one its own spoolDir",
                          other->pid(), spool));
    EXPECT_THAT(refused.error().text(), ::testing::Not(HasSubstr(std::to_string(gone))));
  }
  // This very process: no other process to wait for.
  {
    auto mine = LockSpool(spool);
    ASSERT_TRUE(mine) << mine.error().text();
    auto twice = LockSpool(spool);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(Is(twice.error(), ErrLockHeld));
    EXPECT_FALSE(Is(twice.error(), ErrSpoolInUse));
    EXPECT_THAT(twice.error().text(), HasSubstr("is locked by this process itself"));
  }
}

}  // namespace
}  // namespace corvane::agent
