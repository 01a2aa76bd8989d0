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

}  // namespace

// The archive keeps three days, so a confirmation can sit in today's folder or
// in one of the three before it; looking there costs a few file look-ups where
// a walk of the whole archive would cost one per archived file. A UID names a
// talkgroup and a start second, which two recordings can share (a recorder
// restarted, two recorders on one system): only the same audio is the same
// call, and anything else is left for the service to judge.
bool Spool::archived(std::string_view uid, const boost::json::value& envelope) const {
  const WallTime now = clock_->Now();
  // Tomorrow's folder too: a clock that ran up to a day fast when the call
  // was confirmed, and was set right since.
  for (int days_back = -1; days_back <= 3; ++days_back) {
    const std::string day = archiveDay(now - std::chrono::hours(24 * days_back));
    auto text = ReadFile(fmt::format("{}/{}.json", day, uid));
    if (!text) continue;
    auto archived = ParseJson(*text);
    if (!archived) continue;
    const std::string identity = audioIdentity(*archived);
    if (!identity.empty() && identity == audioIdentity(envelope)) return true;
  }
  return false;
}

Status Spool::Confirm(std::string_view uid) {
  const std::string day = archiveDay(clock_->Now());
  if (auto made = MakeDirs(day, kDirMode); !made) return made;
  // A name no call can have (an acknowledgement without one) names nothing held.
  if (!CheckUID(uid)) return Fail(ErrNotHeld);
  for (const std::string_view from : {kSent, kPending}) {
    auto moved = moveTo(from, day, uid);
    if (moved) return {};
    if (!IsNotExist(moved.error())) return moved;
  }
  return Fail(ErrNotHeld);
}

Status Spool::Quarantine(std::string_view uid, std::string_view reason) {
  // A name no call can have (an acknowledgement without one) names nothing
  // held, and there is no file name to record it under.
  if (!CheckUID(uid)) return Fail(ErrNotHeld);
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
  auto walked = WalkFiles(stateDir(kArchive),
                          [&](const std::string& path, const std::string&, const FileInfo& info) {
                            if (info.modified < cutoff) (void)RemoveFile(path);
                          });
  if (!walked && !IsNotExist(walked.error())) return walked;
  return {};
}

}  // namespace corvane::spool
