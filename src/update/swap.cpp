// Putting a proven program file in place of the running executable, under
// the update lock, so that a crash at any step leaves a runnable executable
// under its name and a record that agrees with the files.
#include <fmt/chrono.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "update/updater.hpp"

namespace corvane::update {

namespace {

constexpr char kLockFileName[] = "update.lock";

// Removes the staged file on every way out of an install.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { (void)RemoveFile(path_); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

std::string UtcSeconds(WallTime when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(t));
}

bool Exists(const std::string& path) { return StatPath(path, Links::kNoFollow).has_value(); }

}  // namespace

std::string Updater::lockPath() const { return JoinPath(DirOf(exe_path), kLockFileName); }

Updater::Lock Updater::lockFiles() {
  Lock lock;
  lock.in_process = std::unique_lock(record_mu_);
  auto across = FileLock::Wait(lockPath());
  if (across) {
    lock.across.emplace(std::move(*across));
  } else {
    lock.error = across.error();
  }
  return lock;
}

// On Windows a cut between the two moves of a swap leaves the name empty
// and the previous file under ".old"; put it back. Runs under the lock.
void Updater::repairSwap() {
  const std::string old = exe_path + ".old";
  if (Exists(exe_path) || !Exists(old)) return;
  if (auto back = RenameDurably(old, exe_path); !back) {
    log->Error("could not restore the previous binary after an interrupted swap",
               {{"err", back.error()}});
    return;
  }
  log->Warn("restored the previous binary after an interrupted swap", {{"path", exe_path}});
}

Result<std::string> Updater::reportedVersion(const std::string& path) const {
  if (version_of) return version_of(path);
  Context ctx;
  auto out = RunForOutput({path, "--version"}, ctx, std::chrono::steady_clock::now() + run_timeout);
  if (!out) return Fail(out.error());
  return std::string(TrimSpace(*out));
}

// The record of an update still on probation whose version stands under the
// executable's name (`current`), with ".old" holding the version it would
// return to: the last one confirmed. A record naming another version belongs
// to an install cut short before its swap, or to a rollback.
std::optional<State> Updater::unconfirmedInPlace(const Result<std::string>& current) const {
  auto state = readState();
  if (!state || state->previous_exe.empty() || !Exists(state->previous_exe)) return std::nullopt;
  if (!current || *current != state->installed) return std::nullopt;
  return state;
}

// The staged files beside the executable: ".new", and ".new.<pid>" of an
// installer.
std::vector<std::string> Updater::stagedFiles() const {
  std::vector<std::string> staged;
  auto names = ListDir(DirOf(exe_path));
  if (!names) return staged;
  const std::string prefix = BaseOf(exe_path) + ".new";
  for (const std::string& name : *names) {
    if (name == prefix || name.starts_with(prefix + ".")) {
      staged.push_back(JoinPath(DirOf(exe_path), name));
    }
  }
  return staged;
}

bool Updater::stagedLeftOver() const { return !stagedFiles().empty(); }

// Every install stages under the lock, so a staged file found under it was
// left by an installer that was killed.
void Updater::removeStaleStaging() const {
  for (const std::string& path : stagedFiles()) (void)RemoveFile(path);
}

Status Updater::stageAndSwap(Context& ctx, std::chrono::steady_clock::time_point deadline,
                             const Manifest& manifest, const std::string& bytes) {
  auto lock = lockFiles();
  if (lock.error) return Fail(Wrap(*lock.error, "taking the update lock"));
  repairSwap();
  // Another installer (an update command, another agent's watcher) may have
  // put this very release in place already: installing it again would make
  // ".old" a copy of the new version.
  auto current = reportedVersion(exe_path);
  if (current && *current == manifest.version) {
    log->Info("the release is already in place", {{"version", manifest.version}});
    return {};
  }
  // Over a version still on probation, ".old" keeps the last confirmed one:
  // the new release is on probation against it, and the unconfirmed one is
  // no place to return to.
  const auto unconfirmed = unconfirmedInPlace(current);
  removeStaleStaging();
  // A name of this process's own: a staged file is never another's.
  const std::string staged = fmt::format("{}.new.{}", exe_path, OwnProcessId());
  // On disk before any rename depends on it: a power cut must never leave an
  // empty file under the program's name.
  if (auto written = WriteFileSynced(staged, bytes, kExecutableMode); !written) {
    (void)RemoveFile(staged);
    return Fail(Wrap(written.error(), "staging {}", staged));
  }
  RemoveOnExit remove_staged(staged);
  step("staged");
  if (auto runs = verifyRuns(ctx, deadline, staged, manifest.version); !runs) return runs;
  if (unconfirmed) return swapOver(manifest, staged, *unconfirmed);
  // The file at the executable's path is what ".old" will hold: its own
  // version is the one to return to, whatever this process runs.
  return swapIn(manifest, staged, current ? *current : version);
}

Status Updater::swapOver(const Manifest& manifest, const std::string& staged,
                         const State& unconfirmed) {
  // Written first, as in swapIn: a cut before the swap leaves the
  // unconfirmed version in place beside this install's staged file, and its
  // next start keeps it on probation against the same ".old".
  State next = unconfirmed;
  next.installed = manifest.version;
  next.boots = 0;
  next.taken_back = 0;
  next.installed_at = UtcSeconds(now->Now());
  if (auto written = writeState(next); !written) return Fail(written.error());
  step("record written");
  const auto undo_record = [&] { (void)writeState(unconfirmed); };
#ifdef _WIN32
  // A running image cannot be replaced, only renamed: the unconfirmed one
  // goes where a rejected one would. A cut between the two moves leaves the
  // name empty, and the next start puts ".old" (the confirmed one) there.
  const std::string aside = exe_path + ".rejected";
  (void)RemoveFile(aside);
  if (auto moved = RenamePath(exe_path, aside); !moved) {
    undo_record();
    return Fail(Wrap(moved.error(), "moving the running binary aside"));
  }
  step("moved aside");
  if (auto placed = RenameDurably(staged, exe_path); !placed) {
    if (auto back = RenameDurably(aside, exe_path); !back) {
      return Fail(Error::Joined(
          fmt::format("installing {} failed ({}) AND the previous binary could not be restored "
                      "({}); {} holds it",
                      manifest.version, placed.error().text(), back.error().text(), aside),
          {placed.error(), back.error()}));
    }
    undo_record();
    return Fail(Wrap(placed.error(), "installing {}", manifest.version));
  }
#else
  if (auto placed = RenamePath(staged, exe_path); !placed) {
    undo_record();
    return Fail(Wrap(placed.error(), "installing {}", manifest.version));
  }
  SyncDir(DirOf(exe_path));
#endif
  step("placed");
  return {};
}

Status Updater::swapIn(const Manifest& manifest, const std::string& staged,
                       const std::string& previous) {
  const std::string old = exe_path + ".old";
  (void)RemoveFile(old);
  step("old removed");
  // Written first: a cut before the swap leaves a record naming the running
  // version as the previous one, which its next start clears; a cut after
  // it leaves the new version on probation.
  if (auto written = writeState({.installed = manifest.version,
                                 .previous = previous,
                                 .previous_exe = old,
                                 .boots = 0,
                                 .installed_at = UtcSeconds(now->Now())});
      !written) {
    return Fail(written.error());
  }
  step("record written");
  const auto undo_record = [&] { clearState(); };
#ifdef _WIN32
  // Back to back, nothing between them: the name is empty only here.
  if (auto aside = RenamePath(exe_path, old); !aside) {
    undo_record();
    return Fail(Wrap(aside.error(), "moving the running binary aside"));
  }
  step("moved aside");
  if (auto placed = RenameDurably(staged, exe_path); !placed) {
    if (auto back = RenameDurably(old, exe_path); !back) {
      return Fail(Error::Joined(
          fmt::format("installing {} failed ({}) AND the previous binary could not be restored "
                      "({}); {} holds it",
                      manifest.version, placed.error().text(), back.error().text(), old),
          {placed.error(), back.error()}));
    }
    undo_record();
    return Fail(Wrap(placed.error(), "installing {}", manifest.version));
  }
#else
  // A second name for the running file, then the new one renamed over the
  // first: the name always holds a whole executable.
  if (auto aside = LinkFile(exe_path, old); !aside) {
    undo_record();
    return Fail(Wrap(aside.error(), "moving the running binary aside"));
  }
  step("linked");
  if (auto placed = RenamePath(staged, exe_path); !placed) {
    (void)RemoveFile(old);
    undo_record();
    return Fail(Wrap(placed.error(), "installing {}", manifest.version));
  }
  SyncDir(DirOf(exe_path));
#endif
  step("placed");
  return {};
}

}  // namespace corvane::update
