// One start of the agent as the update probation and the other agents on the
// same spool see it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "update/updater.hpp"

namespace corvane::agent {

// The exit code of a start that cannot use its configuration or its spool,
// another agent's spool included.
inline constexpr int kExitUnusable = 2;

// This start, counted for a freshly installed version's probation as soon as
// it is made: before the configuration and the spool are opened, so that a
// release that cannot read them is still rolled back at its fourth start.
class StartCount {
 public:
  explicit StartCount(Logger& log);
  // A start that ends before the agent runs (its configuration or spool
  // unusable): when this start is the one that rolls back, puts the previous
  // executable back and returns 75; otherwise returns `code`.
  int Failed(int code);
  // Another running process holds the spool: this start never ran the
  // agent and is taken back, so that it is no start of the running version,
  // unless refused starts have kept repeating past their bound. True when
  // taken back.
  bool Refused();
  // True when this start has rolled back: the caller stops with 75.
  bool RolledBack();

 private:
  Logger& log_;
  std::unique_ptr<update::Updater> updater_;
  update::Updater::Start start_ = update::Updater::Start::kNotOnProbation;
};

// The lock file in the spool folder that one agent holds for its whole run.
inline constexpr char kSpoolLockName[] = "agent.lock";

// "another live process holds the spool": wrapped, beside ErrLockHeld, when
// the lock's holder is known to be another process that is running.
extern const Sentinel ErrSpoolInUse;

// Takes the spool's lock, creating the folder when it is missing, and
// writes this process's id into the lock file. When the lock is held: an
// error wrapping ErrLockHeld that names the spool and the holder as the
// system knows it (another agent, another process, this process itself, or
// no one known); it also wraps ErrSpoolInUse when the holder is another
// running process.
[[nodiscard]] Result<FileLock> LockSpool(const std::string& spool_dir);

}  // namespace corvane::agent
