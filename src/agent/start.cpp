#include "agent/start.hpp"

#include "base/files.hpp"
#include "base/process_id.hpp"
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

bool StartCount::Refused() {
  if (start_ == update::Updater::Start::kNotOnProbation) return false;
  if (!updater_->TakeBackStart()) return false;
  start_ = update::Updater::Start::kNotOnProbation;
  return true;
}

bool StartCount::RolledBack() {
  if (start_ != update::Updater::Start::kRollBackDue) return false;
  start_ = update::Updater::Start::kNotOnProbation;
  return updater_->RollBack();
}

const Sentinel ErrSpoolInUse{"another live process holds the spool"};

namespace {

// Who holds the spool's lock, as far as the system tells.
struct Holder {
  std::optional<std::int64_t> pid;  // known, and running
  bool agent = false;               // it wrote its id in the file, as an agent does
};

std::optional<std::int64_t> NotedPid(const std::string& path) {
  // Only digits are taken from the file: it is no place for text to echo.
  const std::string note(TrimSpace(ReadLockNote(path)));
  if (note.empty() || note.size() > 18 ||
      note.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(note);
}

Holder FindHolder(const std::string& path) {
  const auto noted = NotedPid(path);
  // The lock table, where there is one: the note may name an agent long
  // gone while something else holds the lock.
  if (auto pid = LockHolder(path)) return {.pid = pid, .agent = noted == pid};
  if (noted && ProcessAlive(*noted)) return {.pid = noted, .agent = true};
  return {};
}

Error HeldError(const std::string& spool_dir, const Holder& holder) {
  const std::string advice = "stop it first, or give this one its own spoolDir";
  std::vector<Error> causes{Error(ErrLockHeld)};
  std::string text;
  if (holder.pid && *holder.pid == OwnProcessId()) {
    text = fmt::format(
        "the spool {} is locked by this process itself (pid {}); this build cannot "
        "run on it",
        spool_dir, *holder.pid);
  } else if (holder.pid && holder.agent) {
    text = fmt::format("another corvane-agent (pid {}) is already running on the spool {}; {}",
                       *holder.pid, spool_dir, advice);
    causes.emplace_back(ErrSpoolInUse);
  } else if (holder.pid) {
    text = fmt::format("another process (pid {}) holds the lock of the spool {}; {}", *holder.pid,
                       spool_dir, advice);
    causes.emplace_back(ErrSpoolInUse);
  } else {
    text = fmt::format("another process holds the lock of the spool {}; {}", spool_dir, advice);
  }
  return Error::Joined(text, causes);
}

}  // namespace

Result<FileLock> LockSpool(const std::string& spool_dir) {
  if (auto made = MakeDirs(spool_dir); !made) return Fail(made.error());
  const std::string path = JoinPath(spool_dir, kSpoolLockName);
  auto lock = FileLock::TryLock(path);
  if (!lock) {
    if (!Is(lock.error(), ErrLockHeld)) return Fail(lock.error());
    return Fail(HeldError(spool_dir, FindHolder(path)));
  }
  // Only a help for the message above: a lock without it still holds.
  (void)lock->WriteNote(fmt::format("{}\n", OwnProcessId()));
  return lock;
}

}  // namespace corvane::agent
