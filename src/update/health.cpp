// The probation of an installed update: start counting, confirmation and
// rollback, and the Updater's access to its record.
#include "base/files.hpp"
#include "update/updater.hpp"

namespace corvane::update {

namespace {

constexpr std::int64_t kStartsAllowed = 3;

}  // namespace

std::string Updater::statePath() const { return JoinPath(DirOf(exe_path), kStateFileName); }

std::optional<State> Updater::readState() const { return ReadStateFile(statePath()); }

Status Updater::writeState(const State& state) const { return WriteStateFile(statePath(), state); }

void Updater::clearState() const { ClearStateFile(statePath(), *log); }

bool Updater::OnStart() {
  const std::lock_guard lock(record_mu_);
  auto state = readState();
  if (!state) return false;
  if (state->installed == version) {
    ++state->boots;
    if (state->boots > kStartsAllowed) return rollback(*state);
    log->Info("running a new version that has not connected yet",
              {{"version", version}, {"start", state->boots}, {"of", kStartsAllowed}});
    if (auto written = writeState(*state); !written) {
      log->Warn("could not record this start; rollback will not trigger",
                {{"err", written.error()}});
    }
    return false;
  }
  if (state->previous == version) {
    log->Warn("running the previous version after a rolled back update",
              {{"version", version}, {"rejected", state->installed}});
  } else {
    log->Info("clearing an update record that does not match this binary",
              {{"running", version}, {"recorded", state->installed}});
  }
  clearState();
  return false;
}

void Updater::MarkHealthy() {
  const std::lock_guard lock(record_mu_);
  auto state = readState();
  if (!state || state->installed != version) return;
  log->Info("update confirmed working", {{"version", version}, {"replaced", state->previous}});
  if (!state->previous_exe.empty()) {
    if (auto removed = RemoveFile(state->previous_exe); !removed && !IsNotExist(removed.error())) {
      log->Warn("could not remove the previous binary",
                {{"path", state->previous_exe}, {"err", removed.error()}});
    }
  }
  clearState();
}

bool Updater::rollback(State state) {
  log->Error("this version has started repeatedly without connecting; rolling back",
             {{"version", version}, {"returningTo", state.previous}, {"starts", state.boots}});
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
  const std::string rejected = exe_path + ".rejected";
  (void)RemoveFile(rejected);
  if (auto aside = RenameDurably(exe_path, rejected); !aside) {
    log->Error("could not move the failing binary aside", {{"err", aside.error()}});
    return false;
  }
  if (auto restored = RenameDurably(state.previous_exe, exe_path); !restored) {
    log->Error("could not restore the previous binary", {{"err", restored.error()}});
    (void)RenameDurably(rejected, exe_path);
    return false;
  }
  state.boots = 0;
  if (auto written = writeState(state); !written) {
    log->Warn("could not record the rollback", {{"err", written.error()}});
  }
  if (restart) restart("rolled back to " + state.previous);
  return true;
}

}  // namespace corvane::update
