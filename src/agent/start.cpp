#include "agent/start.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace corvane::agent {

namespace {

constexpr int kExitRestart = 75;

}  // namespace

StartCount::StartCount(Logger& log) : log_(log) {
  auto restart = [&log](const std::string& reason) {
    log.Info("stopping so the service manager can start the new binary", {{"reason", reason}});
  };
  // Without an updater there is no probation; the agent's own says why.
  auto made = update::Updater::New(std::string(Version()), "", "", nullptr, restart, log);
  if (!made) return;
  updater_ = std::move(*made);
  start_ = updater_->CountStart();
}

int StartCount::Failed(int code) { return RolledBack() ? kExitRestart : code; }

void StartCount::Refused() {
  if (start_ == update::Updater::Start::kNotOnProbation) return;
  updater_->TakeBackStart();
  start_ = update::Updater::Start::kNotOnProbation;
}

bool StartCount::RolledBack() {
  if (start_ != update::Updater::Start::kRollBackDue) return false;
  start_ = update::Updater::Start::kNotOnProbation;
  return updater_->RollBack();
}

Result<FileLock> LockSpool(const std::string& spool_dir) {
  if (auto made = MakeDirs(spool_dir); !made) return Fail(made.error());
  const std::string path = JoinPath(spool_dir, kSpoolLockName);
  auto lock = FileLock::TryLock(path);
  if (!lock) {
    if (!Is(lock.error(), ErrLockHeld)) return Fail(lock.error());
    // Only digits are taken from the file: it is no place for text to echo.
    const std::string note(TrimSpace(ReadLockNote(path)));
    const bool pid_known = !note.empty() && note.size() <= 20 &&
                           note.find_first_not_of("0123456789") == std::string::npos;
    const std::string who =
        pid_known ? fmt::format("another corvane-agent (pid {})", note) : "another corvane-agent";
    return Fail(Error::Joined(fmt::format("{} is already running on the spool {}; stop it first, "
                                          "or give this one its own spoolDir",
                                          who, spool_dir),
                              {Error(ErrLockHeld)}));
  }
  // Only a help for the message above: a lock without it still holds.
  (void)lock->WriteNote(fmt::format("{}\n", OwnProcessId()));
  return lock;
}

}  // namespace corvane::agent
