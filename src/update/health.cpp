// The probation of an installed update: start counting, confirmation and
// rollback, and the Updater's access to its record.
#include "base/files.hpp"
#include "update/updater.hpp"

namespace corvane::update {

namespace {

constexpr std::int64_t kStartsAllowed = 3;
// Refused starts taken back in one probation. More than a person starting a
// second copy by mistake would make; a version whose every start is refused
// (its own lock code faulty) then reaches its rollback within minutes.
constexpr std::int64_t kTakeBacksAllowed = 5;

}  // namespace

std::string Updater::statePath() const { return JoinPath(DirOf(exe_path), kStateFileName); }

std::optional<State> Updater::readState() const { return ReadStateFile(statePath()); }

Status Updater::writeState(const State& state) const { return WriteStateFile(statePath(), state); }

void Updater::clearState() const { ClearStateFile(statePath(), *log); }

Updater::Start Updater::CountStart() {
  // Nothing to count or repair: no lock, and no lock file made.
  if (!readState() && StatPath(exe_path, Links::kNoFollow) && !stagedLeftOver()) {
    return Start::kNotOnProbation;
  }
  auto lock = lockFiles();
  repairSwap();
  // Every install stages, tests and swaps under the lock: a staged file
  // found now is what an installer that was killed left behind.
  const bool cut_short = stagedLeftOver();
  const Start start = countUnderLock(cut_short);
  if (cut_short) removeStaleStaging();
  return start;
}

Updater::Start Updater::countUnderLock(bool cut_short) {
  auto state = readState();
  if (!state) return Start::kNotOnProbation;
  if (state->installed != version && reportedVersion(exe_path) == state->installed) {
    // This process began from the file an install has since replaced (a
    // start just before the swap): the record belongs to the version now
    // under the name, whose own start counts and confirms it.
    log->Info("a newer version was installed as this one started; its update record stays",
              {{"running", version}, {"installed", state->installed}});
    return Start::kNotOnProbation;
  }
  if (state->installed != version && state->previous != version && cut_short &&
      StatPath(state->previous_exe, Links::kNoFollow)) {
    // An install over an unconfirmed version, cut before its swap: the
    // version in place was on probation against ".old" and stays so.
    log->Warn("an update was cut short before it took over; this version stays on probation",
              {{"version", version}, {"target", state->installed}});
    state->installed = version;
    state->boots = 0;
  }
  if (state->installed == version) {
    // Written before anything else of this start can fail, the fourth start
    // too: a start that dies before the rollback still counts.
    ++state->boots;
    if (state->boots <= kStartsAllowed) {
      log->Info("running a new version that has not connected yet",
                {{"version", version}, {"start", state->boots}, {"of", kStartsAllowed}});
    }
    if (auto written = writeState(*state); !written) {
      log->Warn("could not record this start; rollback will not trigger",
                {{"err", written.error()}});
    }
    return state->boots > kStartsAllowed ? Start::kRollBackDue : Start::kCounted;
  }
  if (state->previous == version && cut_short) {
    log->Warn("an update was cut short before it took over; running the previous version",
              {{"version", version}, {"target", state->installed}});
  } else if (state->previous == version) {
    log->Warn("running the previous version after a rolled back update",
              {{"version", version}, {"rejected", state->installed}});
  } else {
    log->Info("clearing an update record that does not match this binary",
              {{"running", version}, {"recorded", state->installed}});
  }
  clearState();
  return Start::kNotOnProbation;
}

bool Updater::TakeBackStart() {
  auto lock = lockFiles();
  auto state = readState();
  if (!state || state->installed != version || state->boots <= 0) return false;
  if (state->taken_back >= kTakeBacksAllowed) {
    log->Warn("starts of this version keep being refused; this one counts",
              {{"version", version}, {"refused", state->taken_back + 1}});
    return false;
  }
  --state->boots;
  ++state->taken_back;
  return writeState(*state).has_value();
}

bool Updater::RollBack() {
  auto lock = lockFiles();
  // Read again: another process may have confirmed or rolled back since.
  auto state = readState();
  if (!state || state->installed != version || state->boots <= kStartsAllowed) return false;
  return rollback(*state, Overdue::kStarts);
}

bool Updater::OnStart() { return CountStart() == Start::kRollBackDue && RollBack(); }

bool Updater::OnProbation() const {
  auto state = readState();
  return state && state->installed == version && !rolled_back_;
}

bool Updater::EndProbation() {
  auto lock = lockFiles();
  // Read again under the lock: a handshake may have confirmed it meanwhile,
  // or a newer release taken its place.
  auto state = readState();
  if (!state || state->installed != version || rolled_back_) return false;
  return rollback(*state, Overdue::kTime);
}

void Updater::MarkHealthy() {
  // After the first confirmation, one file read and no lock.
  if (auto state = readState(); !state || state->installed != version) return;
  auto lock = lockFiles();
  auto state = readState();
  // After a rollback the record still names this version, which no longer
  // stands under the executable's name.
  if (!state || state->installed != version || rolled_back_) return;
  log->Info("update confirmed working", {{"version", version}, {"replaced", state->previous}});
  // The record first: once it is gone nothing names ".old", and a cut
  // before the removal leaves only a stray file the next install replaces.
  clearState();
  step("record cleared");
  if (!state->previous_exe.empty()) {
    if (auto removed = RemoveFile(state->previous_exe); !removed && !IsNotExist(removed.error())) {
      log->Warn("could not remove the previous binary",
                {{"path", state->previous_exe}, {"err", removed.error()}});
    }
    step("previous removed");
  }
}

bool Updater::rollback(State state, Overdue why) {
  if (why == Overdue::kStarts) {
    log->Error("this version has started repeatedly without connecting; rolling back",
               {{"version", version}, {"returningTo", state.previous}, {"starts", state.boots}});
  } else {
    log->Error("this version has not connected within its probation; rolling back",
               {{"version", version},
                {"returningTo", state.previous},
                {"after", std::chrono::duration_cast<std::chrono::seconds>(probation)}});
  }
  if (state.previous_exe.empty()) {
    log->Error("no previous binary was recorded; cannot roll back");
    clearState();
    return false;
  }
  if (auto info = StatPath(state.previous_exe); !info) {
    log->Error("the previous binary is gone; cannot roll back",
               {{"path", state.previous_exe}, {"err", info.error()}});
    clearState();
    return false;
  }
  // Never put back a file that is not the version the record names (a copy
  // of the failing release an earlier double install left there).
  if (auto reported = reportedVersion(state.previous_exe);
      !reported || *reported != state.previous) {
    log->Error("the previous binary is not the recorded previous version; cannot roll back",
               {{"path", state.previous_exe},
                {"want", state.previous},
                {"reports", reported ? *reported : reported.error().text()}});
    clearState();
    return false;
  }
  if (!swapBack(state)) return false;
  state.boots = 0;
  if (auto written = writeState(state); !written) {
    log->Warn("could not record the rollback", {{"err", written.error()}});
  }
  step("rollback recorded");
  rolled_back_ = true;
  if (restart) restart("rolled back to " + state.previous);
  return true;
}

// The failing executable to ".rejected" and the previous one to the name;
// false, the record left as it was, when that cannot be done.
bool Updater::swapBack(const State& state) {
  const std::string rejected = exe_path + ".rejected";
  (void)RemoveFile(rejected);
  step("rejected removed");
#ifdef _WIN32
  // Back to back, as in an install; a cut between them is repaired at the
  // next start.
  if (auto aside = RenamePath(exe_path, rejected); !aside) {
    log->Error("could not move the failing binary aside", {{"err", aside.error()}});
    return false;
  }
  step("moved aside");
  if (auto restored = RenameDurably(state.previous_exe, exe_path); !restored) {
    log->Error("could not restore the previous binary", {{"err", restored.error()}});
    (void)RenameDurably(rejected, exe_path);
    return false;
  }
#else
  if (auto aside = LinkFile(exe_path, rejected); !aside) {
    log->Error("could not move the failing binary aside", {{"err", aside.error()}});
    return false;
  }
  step("linked");
  if (auto restored = RenamePath(state.previous_exe, exe_path); !restored) {
    log->Error("could not restore the previous binary", {{"err", restored.error()}});
    (void)RemoveFile(rejected);
    return false;
  }
  SyncDir(DirOf(exe_path));
#endif
  step("restored");
  return true;
}

}  // namespace corvane::update
