// The delivery states of a spooled call: listing and reading waiting calls,
// the moves between state directories, and the archive.
#include <algorithm>
#include <boost/json.hpp>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "capture/utc_time.hpp"
#include "spool/dir.hpp"
#include "spool/spool.hpp"

namespace corvane::spool {

const Sentinel ErrNotHeld{"call not held"};

bool Intake::Settles() const {
  switch (outcome) {
    case Outcome::kAdded:
    case Outcome::kWaiting:
    case Outcome::kInFlight:
    case Outcome::kConfirmed:
    case Outcome::kRefused:
      return true;
    case Outcome::kNameTaken:
    case Outcome::kNoRoom:
    case Outcome::kTooLarge:
      break;
  }
  return false;
}

std::string_view Describe(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAdded:
      return "queued";
    case Outcome::kWaiting:
      return "already waiting in the spool";
    case Outcome::kInFlight:
      return "already sent, awaiting confirmation";
    case Outcome::kConfirmed:
      return "already confirmed";
    case Outcome::kRefused:
      return "already refused by the service";
    case Outcome::kNameTaken:
      return "another recording with its call UID is waiting or in flight";
    case Outcome::kNoRoom:
      return "no room in the spool";
    case Outcome::kTooLarge:
      break;
  }
  return "larger than the spool's whole budget";
}

Status CheckUID(std::string_view uid) {
  if (uid.empty() || uid.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Fail(Error(fmt::format("invalid call uid {}", Quote(uid))));
  }
  return {};
}

Result<std::vector<std::string>> Spool::Pending(int limit) const {
  const std::string dir = stateDir(kPending);
  auto names = ListNames(dir);
  if (!names) return Fail(names.error());
  struct Aged {
    std::string uid;
    WallTime mod;
  };
  std::vector<Aged> aged;
  for (const std::string& name : *names) {
    std::string uid;
    if (!EnvelopeUID(name, uid)) continue;
    auto info = StatFile(JoinPath(dir, name));
    if (!info) continue;  // moved or removed since the listing
    aged.push_back({std::move(uid), info->modified});
  }
  // Stable over the name order, so equal times come out the same every time.
  std::stable_sort(aged.begin(), aged.end(),
                   [](const Aged& a, const Aged& b) { return a.mod < b.mod; });
  if (limit > 0 && aged.size() > static_cast<std::size_t>(limit)) aged.resize(limit);
  std::vector<std::string> out;
  out.reserve(aged.size());
  for (Aged& a : aged) out.push_back(std::move(a.uid));
  return out;
}

Result<Entry> Spool::Read(std::string_view uid) const {
  Entry entry;
  if (auto read = ReadInto(uid, entry); !read) return Fail(read.error());
  return entry;
}

// Audio first, envelope last: a call is where its envelope is, so a stop
// between the two leaves the call whole in its old state with its audio gone
// ahead, which recover() completes on the next start. A call missing one of
// its files still moves. A failed rename other than a missing file stops the
// move and undoes the audio's, so that the call stays whole where it was.
Status Spool::moveTo(std::string_view from, const std::string& target_dir, std::string_view uid) {
  if (auto valid = CheckUID(uid); !valid) return Fail(valid.error());
  const std::string name(uid);
  std::vector<Spot> spots{{from, name + ".wav"}, {from, name + ".json"}};
  if (auto to = heldState(target_dir)) {
    spots.push_back({*to, name + ".wav"});
    spots.push_back({*to, name + ".json"});
  }
  return tallied(std::move(spots), [&] { return renameCall(from, target_dir, uid); });
}

Status Spool::renameCall(std::string_view from, const std::string& target_dir,
                         std::string_view uid) {
  const std::string name(uid);
  const std::string wav_from = callPath(from, uid, ".wav");
  const std::string wav_to = fmt::format("{}/{}.wav", target_dir, name);
  const Status wav = RenameFile(wav_from, wav_to);
  if (!wav && !IsNotExist(wav.error())) return wav;
  step();
  const Status json =
      RenameFile(callPath(from, uid, ".json"), fmt::format("{}/{}.json", target_dir, name));
  if (json) {
    step();
    return {};
  }
  if (!wav) return IsNotExist(json.error()) ? wav : json;
  if (IsNotExist(json.error())) return {};
  if (auto undone = RenameFile(wav_to, wav_from); !undone) return undone;
  return json;
}

Status Spool::move(std::string_view from, std::string_view to, std::string_view uid) {
  return moveTo(from, stateDir(to), uid);
}

bool Spool::AudioMissing(std::string_view uid) const {
  if (!CheckUID(uid) || !StatFile(callPath(kPending, uid, ".json"))) return false;
  auto audio = StatFile(callPath(kPending, uid, ".wav"));
  return !audio && IsNotExist(audio.error());
}

Status Spool::MarkSent(std::string_view uid) { return move(kPending, kSent, uid); }

std::string Spool::archiveDay(WallTime when) const {
  const capture::UTCDate date = capture::DateOf(when);
  return fmt::format("{}/{:04}/{:02}/{:02}", stateDir(kArchive), date.year, date.month, date.day);
}

namespace {

// The envelope's audio record as "<byteLength>/<sha256>": two envelopes
// describe the same recording exactly when these agree. Empty when there is
// no record to compare.
std::string audioIdentity(const boost::json::value& envelope) {
  if (!envelope.is_object()) return {};
  const boost::json::value* audio = FindKey(envelope.get_object(), "audio");
  if (audio == nullptr || !audio->is_object()) return {};
  std::int64_t length = -1;
  std::string sha;
  if (!ReadInt(audio->get_object(), "byteLength", length) ||
      !ReadString(audio->get_object(), "sha256", sha)) {
    return {};
  }
  return fmt::format("{}/{}", length, ToLowerAscii(sha));
}

// A recording confirmed or refused where another recording under its uid
// already is takes that one's place, and with it the only record in the
// spool that the other's capture was dealt with. The ledger, which marked
// that capture when it was staged, is written first: marks a crash loses
// would otherwise let the capture be swept, staged and sent again.
Status writeLedgerBeforeReplacing(Settled& settled, const std::string& root,
                                  const std::string& envelope_path) {
  if (!StatFile(envelope_path)) return {};
  if (auto written = settled.Write(root, Flush::kForce); !written) {
    return Fail(Wrap(written.error(), "writing the settled record before replacing {}",
                     BaseOf(envelope_path)));
  }
  return {};
}

}  // namespace

// The spool has a recording when a state holds the uid with the same audio.
// A UID names a talkgroup and a start second, which two recordings can share
// (a recorder restarted, two recorders on one system): another recording
// under the uid waits while one is waiting or in flight, and is staged once
// it is archived or set aside, for the service to judge.
std::optional<Outcome> Spool::held(std::string_view uid, const boost::json::value& envelope) const {
  const std::string identity = audioIdentity(envelope);
  // An envelope without an audio record cannot be told from another: the
  // one waiting or in flight is taken for it. One that cannot be read
  // (a disk fault) is not: the capture is offered again.
  const auto same = [&](std::string_view state) -> std::optional<bool> {
    auto text = ReadFile(callPath(state, uid, ".json"));
    if (!text) return IsNotExist(text.error()) ? std::nullopt : std::optional<bool>(false);
    auto stored = ParseJson(*text);
    const std::string other = stored ? audioIdentity(*stored) : std::string();
    return identity.empty() || other.empty() || identity == other;
  };
  const auto waiting = same(kPending);
  if (waiting && *waiting) return Outcome::kWaiting;
  const auto flying = same(kSent);
  if (flying && *flying) return Outcome::kInFlight;
  // Looked for even while another recording holds the uid in "pending" or
  // "sent": one already dealt with must not wait to be staged once more.
  if (!identity.empty()) {
    if (archived(uid, identity)) return Outcome::kConfirmed;
    if (refused(uid, identity)) return Outcome::kRefused;
  }
  if (waiting || flying) return Outcome::kNameTaken;
  return std::nullopt;
}

// Whatever the day folder: a clock that was wrong when the call was
// confirmed, or is wrong now, files it under a day far from today's.
void Spool::indexArchive() const {
  if (archive_indexed_) return;
  archive_index_.clear();
  (void)WalkFiles(stateDir(kArchive),
                  [&](const std::string& path, const std::string& name, const FileInfo&) {
                    if (std::string found; EnvelopeUID(name, found)) {
                      archive_index_[found].insert(DirOf(path));
                    }
                  });
  archive_indexed_ = true;
}

bool Spool::HoldsCall(std::string_view uid, std::int64_t audio_bytes,
                      std::string_view audio_sha256) const {
  if (!CheckUID(uid)) return false;
  const std::string identity = fmt::format("{}/{}", audio_bytes, ToLowerAscii(audio_sha256));
  const auto same = [&](const std::string& path) {
    auto text = ReadFile(path);
    if (!text) return false;
    auto stored = ParseJson(*text);
    return stored && audioIdentity(*stored) == identity;
  };
  for (const std::string_view state : {kPending, kSent, kQuarantine}) {
    if (same(callPath(state, uid, ".json"))) return true;
  }
  indexArchive();
  auto days = archive_index_.find(uid);
  if (days == archive_index_.end()) return false;
  for (const std::string& day : days->second) {
    if (same(fmt::format("{}/{}.json", day, uid))) return true;
  }
  return false;
}

std::vector<std::string> Spool::ArchivedAudio(std::string_view uid) const {
  std::vector<std::string> found;
  if (!CheckUID(uid)) return found;
  indexArchive();
  auto days = archive_index_.find(uid);
  if (days == archive_index_.end()) return found;
  for (auto day = days->second.begin(); day != days->second.end();) {
    auto text = ReadFile(fmt::format("{}/{}.json", *day, uid));
    if (!text && IsNotExist(text.error())) {
      day = days->second.erase(day);
      continue;
    }
    if (text) {
      auto stored = ParseJson(*text);
      if (std::string identity = stored ? audioIdentity(*stored) : std::string();
          !identity.empty()) {
        found.push_back(std::move(identity));
      }
    }
    ++day;
  }
  if (days->second.empty()) archive_index_.erase(days);
  return found;
}

bool Spool::archived(std::string_view uid, const std::string& identity) const {
  const std::vector<std::string> archived = ArchivedAudio(uid);
  return std::ranges::find(archived, identity) != archived.end();
}

// Refused by the service, that is, set aside with a reason other than
// damage: a damaged call is staged afresh from its capture.
bool Spool::refused(std::string_view uid, const std::string& identity) const {
  auto text = ReadFile(callPath(kQuarantine, uid, ".json"));
  if (!text) return false;
  auto stored = ParseJson(*text);
  if (!stored || audioIdentity(*stored) != identity) return false;
  auto record = ReadFile(callPath(kQuarantine, uid, ".error.json"));
  if (!record) return false;
  auto parsed = ParseJson(*record);
  if (!parsed || !parsed->is_object()) return false;
  std::string reason;
  if (!ReadString(parsed->get_object(), "reason", reason)) return false;
  return !reason.starts_with("damaged:");
}

Status Spool::Confirm(std::string_view uid) {
  const std::string day = archiveDay(clock_->Now());
  if (auto made = MakeDirs(day, kDirMode); !made) return made;
  // A name no call can have (an acknowledgement without one) names nothing held.
  if (!CheckUID(uid)) return Fail(ErrNotHeld);
  if (auto kept = writeLedgerBeforeReplacing(settled_, root_, fmt::format("{}/{}.json", day, uid));
      !kept) {
    return kept;
  }
  for (const std::string_view from : {kSent, kPending}) {
    auto moved = moveTo(from, day, uid);
    if (moved) {
      if (archive_indexed_) archive_index_[std::string(uid)].insert(day);
      return {};
    }
    if (!IsNotExist(moved.error())) return moved;
  }
  return Fail(ErrNotHeld);
}

Status Spool::Quarantine(std::string_view uid, std::string_view reason) {
  // A name no call can have (an acknowledgement without one) names nothing
  // held, and there is no file name to record it under.
  if (!CheckUID(uid)) return Fail(ErrNotHeld);
  if (auto kept = writeLedgerBeforeReplacing(settled_, root_, callPath(kQuarantine, uid, ".json"));
      !kept) {
    return kept;
  }
  boost::json::object record{
      {"at", capture::FormatUTCSeconds(clock_->Now())},
      {"reason", reason},
      {"uid", uid},
  };
  if (auto written = ReplaceFile(callPath(kQuarantine, uid, ".error.json"),
                                 WriteJson(record, KeyOrder::kSorted), kDataFileMode);
      !written) {
    return written;
  }
  step();
  // The record is what matters from here on; a call that neither state holds
  // has nothing left to move.
  if (!move(kSent, kQuarantine, uid)) (void)move(kPending, kQuarantine, uid);
  return {};
}

Status Spool::ReclaimSent() {
  const std::string sent = stateDir(kSent);
  const std::string pending = stateDir(kPending);
  auto names = ListNames(sent);
  if (!names) return Fail(names.error());
  // Audio before envelopes: a crash part-way must not list a call in
  // "pending" whose audio is still in "sent".
  std::stable_partition(names->begin(), names->end(),
                        [](const std::string& n) { return Extension(n) != ".json"; });
  std::int64_t moved = 0;
  for (const std::string& name : *names) {
    auto renamed = tallied({{kSent, name}, {kPending, name}}, [&] {
      return RenameFile(JoinPath(sent, name), JoinPath(pending, name));
    });
    if (!renamed) return Fail(Wrap(renamed.error(), "reclaiming {}", name));
    step();
    ++moved;
  }
  if (moved > 0) log_->Info("reclaimed unconfirmed calls", {{"files", moved}});
  return {};
}

Result<std::set<std::string>> Spool::Confirmed() const {
  std::set<std::string> uids;
  auto walked = WalkFiles(stateDir(kArchive),
                          [&](const std::string&, const std::string& name, const FileInfo&) {
                            if (std::string uid; EnvelopeUID(name, uid))
                              uids.insert(std::move(uid));
                          });
  if (!walked && !IsNotExist(walked.error())) return Fail(walked.error());
  return uids;
}

Status Spool::PruneArchive(std::chrono::hours max_age) {
  const WallTime cutoff = clock_->Now() - max_age;
  auto walked = WalkFiles(stateDir(kArchive), [&](const std::string& path, const std::string& name,
                                                  const FileInfo& info) {
    if (info.modified >= cutoff || !RemoveFile(path)) return;
    std::string uid;
    if (!archive_indexed_ || !EnvelopeUID(name, uid)) return;
    if (auto days = archive_index_.find(uid); days != archive_index_.end()) {
      days->second.erase(DirOf(path));
      if (days->second.empty()) archive_index_.erase(days);
    }
  });
  if (!walked && !IsNotExist(walked.error())) return walked;
  return {};
}

}  // namespace corvane::spool
