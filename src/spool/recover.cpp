// Healing at open: a crash between the two renames of a state move leaves a
// call's audio in the state it was moving to and its envelope in the one it
// was leaving. Moves into "archive" and "quarantine" and drops for room are
// decisions already taken (the service confirmed or refused the call, the
// record is written, the loss logged), so they are completed; a call whose
// audio is nowhere cannot be sent and is set aside where the site can see it.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "capture/utc_time.hpp"
#include "spool/dir.hpp"
#include "spool/spool.hpp"

namespace corvane::spool {

namespace {

// uid -> directories, for every call file under "archive", by extension: a
// uid can have been confirmed on more than one day, for different recordings.
struct Archived {
  std::map<std::string, std::vector<std::string>> wavs;
  std::map<std::string, std::vector<std::string>> envelopes;
};

// One walk for both kinds, and only when a call is split: the archive holds
// days of calls and a clean start has nothing to look for there.
Archived archivedFiles(const std::string& archive) {
  Archived found;
  (void)WalkFiles(archive, [&](const std::string& path, const std::string& name, const FileInfo&) {
    const std::string_view ext = Extension(name);
    auto* into = ext == ".wav" ? &found.wavs : ext == ".json" ? &found.envelopes : nullptr;
    if (into != nullptr) (*into)[name.substr(0, name.size() - ext.size())].push_back(DirOf(path));
  });
  return found;
}

// Whether the audio at `wav` is the recording the envelope at `envelope`
// describes. A move cut short leaves the two apart under one uid, but so does
// a second recording under that uid whose other half was removed: joining
// that one would put its envelope over another recording's. An envelope that
// cannot be read, or records nothing to compare, is taken at its name.
bool sameRecording(const std::string& envelope, const std::string& wav) {
  auto info = StatFile(wav);
  if (!info) return false;
  auto text = ReadFile(envelope);
  if (!text) return true;
  auto parsed = ParseJson(*text);
  if (!parsed || !parsed->is_object()) return true;
  const boost::json::value* audio = FindKey(parsed->get_object(), "audio");
  if (audio == nullptr || !audio->is_object()) return true;
  std::int64_t length = -1;
  std::string sha;
  if (!ReadInt(audio->get_object(), "byteLength", length) ||
      !ReadString(audio->get_object(), "sha256", sha)) {
    return true;
  }
  if (length >= 0 && length != info->size) return false;
  if (sha.empty()) return true;
  auto bytes = ReadFile(wav);
  if (!bytes) return false;
  auto digest = Sha256Hex(std::as_bytes(std::span(*bytes)));
  return digest && ToLowerAscii(*digest) == ToLowerAscii(sha);
}

// The first day folder holding `uid` where `joins(<day>/<uid><ext>)` holds.
std::optional<std::string> findDay(const std::map<std::string, std::vector<std::string>>& days,
                                   const std::string& uid, std::string_view ext,
                                   const std::function<bool(const std::string&)>& joins) {
  auto found = days.find(uid);
  if (found == days.end()) return std::nullopt;
  for (const std::string& dir : found->second) {
    if (joins(fmt::format("{}/{}{}", dir, uid, ext))) return dir;
  }
  return std::nullopt;
}

}  // namespace

// Quarantine holds another recording under the uid: its files are the only
// record in the spool that its capture was refused, so this envelope goes
// beside them under a free name rather than over them.
Status Spool::setAsideBeside(const std::string& uid) {
  std::string name;
  for (int n = 2;; ++n) {
    if (n > 1000) return Fail(Error(fmt::format("no free name in quarantine for {}", uid)));
    name = fmt::format("{}~{}", uid, n);
    if (!StatFile(callPath(kQuarantine, name, ".json")) &&
        !StatFile(callPath(kQuarantine, name, ".wav")) &&
        !StatFile(callPath(kQuarantine, name, ".error.json"))) {
      break;
    }
  }
  const std::string reason = "damaged: the audio is missing";
  boost::json::object record{
      {"at", capture::FormatUTCSeconds(clock_->Now())},
      {"reason", reason},
      {"uid", uid},
  };
  if (auto written = ReplaceFile(callPath(kQuarantine, name, ".error.json"),
                                 WriteJson(record, KeyOrder::kSorted), kDataFileMode);
      !written) {
    return written;
  }
  const std::string envelope = uid + ".json";
  auto moved = tallied({{kPending, envelope}, {kQuarantine, name + ".json"}}, [&] {
    return RenameDurably(callPath(kPending, uid, ".json"), callPath(kQuarantine, name, ".json"));
  });
  if (!moved) return moved;
  log_->Error(
      "damaged call set aside under another name, as quarantine holds another recording "
      "with its call UID",
      {{"uid", uid}, {"name", name + ".json"}, {"reason", reason}});
  return {};
}

Status Spool::SetAsideDamaged(std::string_view uid, std::string_view damage) {
  const std::string reason = fmt::format("damaged: {}", damage);
  // Said once it is so: a move that fails is said by the caller, and tried
  // again.
  if (auto set_aside = Quarantine(uid, reason); !set_aside) return set_aside;
  log_->Error("damaged call set aside", {{"uid", uid}, {"reason", reason}});
  return {};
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
    const std::string envelope = JoinPath(pending, name);
    const auto matches = [&](const std::string& wav) { return sameRecording(envelope, wav); };
    const std::string dropped_wav = fmt::format("{}/{}.wav", drop_dir_, uid);
    if (matches(callPath(kQuarantine, uid, ".wav"))) {
      if (auto done = finishMove(pending, quarantine, name); !done) return done;
    } else if (auto day = findDay(archived_wavs, uid, ".wav", matches)) {
      if (auto done = finishMove(pending, *day, name); !done) return done;
    } else if (matches(dropped_wav)) {
      // A drop for room, already logged as lost when it began.
      if (auto done = finishMove(pending, drop_dir_, name); !done) return done;
    } else if (StatFile(callPath(kQuarantine, uid, ".json")) ||
               StatFile(callPath(kQuarantine, uid, ".wav"))) {
      if (auto set_aside = setAsideBeside(uid); !set_aside) {
        log_->Error("could not quarantine", {{"uid", uid}, {"err", set_aside.error()}});
        continue;
      }
    } else if (auto set_aside = SetAsideDamaged(uid, "the audio is missing"); !set_aside) {
      log_->Error("could not quarantine", {{"uid", uid}, {"err", set_aside.error()}});
      continue;
    }
    ++healed;
  }
  // The other way round only when a rename of the envelope went through after
  // the audio's had failed; a lone audio file is otherwise a staging leftover,
  // and so is one that is not the recording the envelope there describes, or
  // whose envelope there has its audio beside it already (joined, it would
  // replace another recording's audio, the archive's proof of what the
  // service confirmed).
  for (const std::string& uid : lone_wavs) {
    const std::string name = uid + ".wav";
    const std::string wav = JoinPath(pending, name);
    const auto describes = [&](const std::string& envelope) {
      const std::string beside = envelope.substr(0, envelope.size() - 5) + ".wav";
      return StatFile(envelope) && !StatFile(beside) && sameRecording(envelope, wav);
    };
    if (describes(callPath(kQuarantine, uid, ".json"))) {
      if (auto done = finishMove(pending, quarantine, name); !done) return done;
    } else if (auto day = findDay(archived_envelopes, uid, ".json", describes)) {
      if (auto done = finishMove(pending, *day, name); !done) return done;
    } else {
      continue;
    }
    ++healed;
  }
  if (healed > 0) log_->Info("completed interrupted moves", {{"calls", healed}});
  return {};
}

}  // namespace corvane::spool
