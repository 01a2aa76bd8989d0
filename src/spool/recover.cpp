// Healing at open: a crash between the two renames of a state move leaves a
// call's audio in the state it was moving to and its envelope in the one it
// was leaving. Moves into "archive" and "quarantine" and drops for room are
// decisions already taken (the service confirmed or refused the call, the
// record is written, the loss logged), so they are completed; a call whose
// audio is nowhere cannot be sent and is set aside where the site can see it.
#include <algorithm>
#include <map>

#include "base/files.hpp"
#include "spool/dir.hpp"
#include "spool/spool.hpp"

namespace corvane::spool {

namespace {

// uid -> directory, for every call file under "archive", by extension.
struct Archived {
  std::map<std::string, std::string> wavs;
  std::map<std::string, std::string> envelopes;
};

// One walk for both kinds, and only when a call is split: the archive holds
// days of calls and a clean start has nothing to look for there.
Archived archivedFiles(const std::string& archive) {
  Archived found;
  (void)WalkFiles(archive, [&](const std::string& path, const std::string& name, const FileInfo&) {
    const std::string_view ext = Extension(name);
    auto* into = ext == ".wav" ? &found.wavs : ext == ".json" ? &found.envelopes : nullptr;
    if (into != nullptr) into->emplace(name.substr(0, name.size() - ext.size()), DirOf(path));
  });
  return found;
}

}  // namespace

Status Spool::SetAsideDamaged(std::string_view uid, std::string_view damage) {
  const std::string reason = fmt::format("damaged: {}", damage);
  log_->Error("damaged call set aside", {{"uid", uid}, {"reason", reason}});
  return Quarantine(uid, reason);
}

Status Spool::finishMove(const std::string& from_dir, const std::string& to_dir,
                         const std::string& name) {
  if (auto moved = RenameDurably(JoinPath(from_dir, name), JoinPath(to_dir, name)); !moved) {
    return Fail(Wrap(moved.error(), "recovering {}", name));
  }
  return {};
}

// Runs after ReclaimSent, so "sent" is empty and every split has one half in
// "pending".
Status Spool::recover() {
  const std::string pending = stateDir(kPending);
  const std::string quarantine = stateDir(kQuarantine);
  auto names = ListNames(pending);
  if (!names) return Fail(names.error());
  // Only the halves without their other half are kept: the listing is in
  // byte order, so a look-up in it finds the other half without copying a
  // backlog of names.
  const auto listed = [&](const std::string& name) {
    return std::ranges::binary_search(*names, name);
  };
  std::set<std::string> lone_envelopes;
  std::set<std::string> lone_wavs;
  for (const std::string& name : *names) {
    if (std::string uid; EnvelopeUID(name, uid)) {
      if (!listed(uid + ".wav")) lone_envelopes.insert(std::move(uid));
    } else if (Extension(name) == ".wav") {
      uid = name.substr(0, name.size() - 4);
      if (!listed(uid + ".json")) lone_wavs.insert(std::move(uid));
    }
  }
  const bool split = !lone_envelopes.empty() || !lone_wavs.empty();
  const Archived archived = split ? archivedFiles(stateDir(kArchive)) : Archived{};
  const auto& archived_wavs = archived.wavs;
  const auto& archived_envelopes = archived.envelopes;
  std::int64_t healed = 0;
  for (const std::string& uid : lone_envelopes) {
    const std::string name = uid + ".json";
    if (StatFile(callPath(kQuarantine, uid, ".wav"))) {
      if (auto done = finishMove(pending, quarantine, name); !done) return done;
    } else if (auto day = archived_wavs.find(uid); day != archived_wavs.end()) {
      if (auto done = finishMove(pending, day->second, name); !done) return done;
    } else if (StatFile(fmt::format("{}/{}.wav", drop_dir_, uid))) {
      // A drop for room, already logged as lost when it began.
      if (auto done = finishMove(pending, drop_dir_, name); !done) return done;
    } else if (auto set_aside = SetAsideDamaged(uid, "the audio is missing"); !set_aside) {
      log_->Error("could not quarantine", {{"uid", uid}, {"err", set_aside.error()}});
      continue;
    }
    ++healed;
  }
  // The other way round only when a rename of the envelope went through after
  // the audio's had failed; a lone audio file is otherwise a staging leftover.
  for (const std::string& uid : lone_wavs) {
    const std::string name = uid + ".wav";
    if (StatFile(callPath(kQuarantine, uid, ".json"))) {
      if (auto done = finishMove(pending, quarantine, name); !done) return done;
    } else if (auto day = archived_envelopes.find(uid); day != archived_envelopes.end()) {
      if (auto done = finishMove(pending, day->second, name); !done) return done;
    } else {
      continue;
    }
    ++healed;
  }
  if (healed > 0) log_->Info("completed interrupted moves", {{"calls", healed}});
  return {};
}

}  // namespace corvane::spool
