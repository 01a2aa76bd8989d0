// The delivery states of a spooled call: listing and reading waiting calls,
// the moves between state directories, and the archive.
#include <algorithm>
#include <boost/json.hpp>

#include "base/crypto.hpp"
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

// audioIdentity of the envelope stored at `path` (empty when it is not JSON
// or records no audio), or the read's failure.
Result<std::string> storedIdentity(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return AudioRecordOf(*text);
}

}  // namespace

std::string AudioRecordOf(std::string_view envelope) {
  auto parsed = ParseJson(envelope);
  return parsed ? audioIdentity(*parsed) : std::string();
}

bool Spool::holdsAsSent(std::string_view state, std::string_view uid,
                        std::string_view sent_audio) const {
  auto stored = storedIdentity(callPath(state, uid, ".json"));
  if (!stored) return false;
  return sent_audio.empty() || stored->empty() || *stored == sent_audio;
}

// The spool has a recording when a state holds the uid with the same audio.
// A UID names a talkgroup and a start second, which two recordings can share
// (a recorder restarted, two recorders on one system): another recording
// under the uid waits while one is waiting or in flight, and is staged once
// it is archived or set aside, for the service to judge.
Result<std::optional<Outcome>> Spool::held(std::string_view uid,
                                           const boost::json::value& envelope) const {
  const std::string identity = audioIdentity(envelope);
  // An envelope without an audio record cannot be told from another: the
  // one waiting or in flight is taken for it. One that cannot be read
  // (a disk fault) is not: the capture is offered again.
  const auto same = [&](std::string_view state) -> std::optional<bool> {
    auto other = storedIdentity(callPath(state, uid, ".json"));
    if (!other) return IsNotExist(other.error()) ? std::nullopt : std::optional<bool>(false);
    return identity.empty() || other->empty() || identity == *other;
  };
  const auto waiting = same(kPending);
  if (waiting && *waiting) return Outcome::kWaiting;
  const auto flying = same(kSent);
  if (flying && *flying) return Outcome::kInFlight;
  // Looked for even while another recording holds the uid in "pending" or
  // "sent": one already dealt with must not wait to be staged once more.
  if (!identity.empty()) {
    auto confirmed = archived(uid, identity);
    if (!confirmed) return Fail(confirmed.error());
    if (*confirmed) return Outcome::kConfirmed;
    if (refused(uid, identity)) return Outcome::kRefused;
  }
  if (waiting || flying) return Outcome::kNameTaken;
  return std::optional<Outcome>();
}

namespace {

// The uids an archived envelope stem is filed under: its own, and for a
// recording kept beside another under its uid ("<uid>~<n>"), that uid too.
// A uid of the recorder's own that ends so is filed under both; look-ups
// compare the recording itself, so an extra candidate costs one read.
std::vector<std::string> archiveKeys(std::string stem) {
  std::vector<std::string> keys{stem};
  const std::size_t tilde = stem.rfind('~');
  if (tilde != std::string::npos && tilde > 0 && tilde + 1 < stem.size() &&
      std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(tilde) + 1, stem.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    keys.push_back(stem.substr(0, tilde));
  }
  return keys;
}

}  // namespace

// Whatever the day folder: a clock that was wrong when the call was
// confirmed, or is wrong now, files it under a day far from today's.
// A day folder that cannot be listed (its rights changed by hand, a disk
// fault) leaves the index short of the calls confirmed there. Holding every
// capture back for it would stop the site's delivery, so the index goes on
// without them, is walked again a minute later, and the site hears that a
// call confirmed there may be sent again.
Status Spool::indexArchive() const {
  constexpr auto kRewalk = std::chrono::minutes(1);
  constexpr auto kRetell = std::chrono::hours(1);
  const MonoTime now = clock_->Monotonic();
  if (archive_indexed_ && (!archive_partial_at_ || now - *archive_partial_at_ < kRewalk)) {
    return {};
  }
  archive_index_.clear();
  archive_indexed_ = false;
  WalkReport report;
  auto walked = WalkFiles(
      stateDir(kArchive),
      [&](const std::string& path, const std::string& name, const FileInfo&) {
        if (std::string found; EnvelopeUID(name, found)) indexEnvelope(path, found);
      },
      &report);
  if (!walked) return Fail(Wrap(walked.error(), "reading the archive"));
  archive_indexed_ = true;
  if (report.unlisted_dirs == 0) {
    if (archive_partial_at_) log_->Info("the archive can be read whole again");
    archive_partial_at_.reset();
    archive_partial_told_.reset();
    return {};
  }
  archive_partial_at_ = now;
  if (!archive_partial_told_ || now - *archive_partial_told_ >= kRetell) {
    archive_partial_told_ = now;
    log_->Error(
        "part of the archive cannot be read -- a call confirmed there may be sent again; "
        "make its folders readable to the agent",
        {{"path", report.first_unlisted}, {"folders", report.unlisted_dirs}});
  }
  return {};
}

void Spool::indexEnvelope(const std::string& path, const std::string& stem) const {
  for (std::string& key : archiveKeys(stem)) archive_index_[std::move(key)].insert(path);
}

void Spool::unindexEnvelope(const std::string& path, const std::string& stem) const {
  for (const std::string& key : archiveKeys(stem)) {
    if (auto paths = archive_index_.find(key); paths != archive_index_.end()) {
      paths->second.erase(path);
      if (paths->second.empty()) archive_index_.erase(paths);
    }
  }
}

bool Spool::HoldsCall(std::string_view uid, std::int64_t audio_bytes,
                      std::string_view audio_sha256) const {
  if (!CheckUID(uid)) return false;
  const std::string identity = fmt::format("{}/{}", audio_bytes, ToLowerAscii(audio_sha256));
  const auto same = [&](const std::string& path) { return storedIdentity(path) == identity; };
  for (const std::string_view state : {kPending, kSent}) {
    if (same(callPath(state, uid, ".json"))) return true;
  }
  for (const std::string& name : quarantined(uid)) {
    if (same(callPath(kQuarantine, name, ".json"))) return true;
  }
  (void)indexArchive();
  auto paths = archive_index_.find(uid);
  if (paths == archive_index_.end()) return false;
  return std::ranges::any_of(paths->second, same);
}

// Every recording the index files under the uid, by its audio record;
// envelopes removed since are forgotten. One that cannot be read is passed
// over, and its error returned once the rest were seen.
Status Spool::eachArchived(std::string_view uid,
                           const std::function<void(std::string)>& visit) const {
  auto paths = archive_index_.find(uid);
  if (paths == archive_index_.end()) return {};
  Status unread;
  for (auto path = paths->second.begin(); path != paths->second.end();) {
    auto identity = storedIdentity(*path);
    if (!identity && IsNotExist(identity.error())) {
      // Moved or removed by hand: it may be elsewhere in the archive now.
      archive_stale_ = true;
      path = paths->second.erase(path);
      continue;
    }
    if (identity && identity->empty()) identity = audioBeside(*path);
    if (!identity && unread) unread = Fail(Wrap(identity.error(), "reading the archive"));
    if (identity && !identity->empty()) visit(std::move(*identity));
    ++path;
  }
  if (paths->second.empty()) archive_index_.erase(paths);
  return unread;
}

std::vector<std::string> Spool::ArchivedAudio(std::string_view uid) const {
  std::vector<std::string> found;
  if (!CheckUID(uid)) return found;
  (void)indexArchive();
  (void)eachArchived(uid, [&](std::string identity) { found.push_back(std::move(identity)); });
  return found;
}

// A call the archive holds but cannot show (a disk fault) is not taken for
// one it never had: staged, it would be sent again. Once the recording is
// found, another envelope under the uid that cannot be read changes nothing.
Result<bool> Spool::archived(std::string_view uid, const std::string& identity) const {
  bool found = false;
  const auto look = [&]() -> Status {
    if (auto indexed = indexArchive(); !indexed) return Fail(indexed.error());
    return eachArchived(uid,
                        [&](const std::string& stored) { found = found || stored == identity; });
  };
  archive_stale_ = false;
  Status seen = look();
  // A file found gone sends the look once more through a fresh walk.
  if (!found && archive_stale_) {
    archive_indexed_ = false;
    seen = look();
  }
  if (!seen && !found) return Fail(seen.error());
  return found;
}

// The audio record of an archived call whose envelope is damaged (zeroed by
// a power cut) or records no audio, from the audio beside it: without it
// the call would pass for one the archive never had, and go again.
Result<std::string> Spool::audioBeside(const std::string& envelope_path) const {
  const std::string audio_path =
      envelope_path.substr(0, envelope_path.size() - Extension(envelope_path).size()) + ".wav";
  auto audio = ReadFile(audio_path);
  if (!audio)
    return IsNotExist(audio.error()) ? Result<std::string>(std::string()) : Fail(audio.error());
  auto digest = Sha256Hex(std::as_bytes(std::span(*audio)));
  if (!digest) return Fail(digest.error());
  return fmt::format("{}/{}", audio->size(), ToLowerAscii(*digest));
}

// The names quarantine holds recordings under the uid by: "<uid>" and the
// ones kept beside it, "<uid>~2" on. Numbers are taken in turn, but a site
// may remove some by hand: the search ends after a run of free ones.
std::vector<std::string> Spool::quarantined(std::string_view uid) const {
  constexpr int kFreeRun = 8;
  std::vector<std::string> names;
  if (StatFile(callPath(kQuarantine, uid, ".json"))) names.emplace_back(uid);
  for (int n = 2, free = 0; n <= 1000 && free < kFreeRun; ++n) {
    std::string name = fmt::format("{}~{}", uid, n);
    if (!StatFile(callPath(kQuarantine, name, ".json"))) {
      ++free;
      continue;
    }
    free = 0;
    names.push_back(std::move(name));
  }
  return names;
}

// Refused by the service, that is, set aside with a reason other than
// damage: a damaged call is staged afresh from its capture.
bool Spool::refused(std::string_view uid, const std::string& identity) const {
  for (const std::string& name : quarantined(uid)) {
    if (storedIdentity(callPath(kQuarantine, name, ".json")) != identity) continue;
    auto record = ReadFile(callPath(kQuarantine, name, ".error.json"));
    if (!record) continue;
    auto parsed = ParseJson(*record);
    if (!parsed || !parsed->is_object()) continue;
    std::string reason;
    if (!ReadString(parsed->get_object(), "reason", reason)) continue;
    if (!reason.starts_with("damaged:")) return true;
  }
  return false;
}

// Another recording under the uid confirmed into the same day folder, or
// refused, moves aside to "<uid>~<n>" there, its envelope last: that
// envelope is the spool's record that its capture was dealt with, and with
// it gone a capture swept again (a clock set back, a copy under another
// name) would be sent again. A crash part-way leaves the other files under
// the side name beside "<uid>.json"; the next attempt picks the same n, as no
// "<uid>~<n>.json" exists yet.
Status Spool::keepBeside(const std::string& dir, std::string_view uid) {
  const std::string envelope = fmt::format("{}/{}.json", dir, uid);
  auto there = storedIdentity(envelope);
  if (!there) return IsNotExist(there.error()) ? Status{} : Fail(there.error());
  auto coming = storedIdentity(callPath(kSent, uid, ".json"));
  if (!coming) coming = storedIdentity(callPath(kPending, uid, ".json"));
  if (!there->empty() && coming == *there) return {};
  std::string side;
  for (int n = 2;; ++n) {
    if (n > 1000) return Fail(Error(fmt::format("no free name in {} for {}", dir, uid)));
    side = fmt::format("{}~{}", uid, n);
    if (!StatFile(fmt::format("{}/{}.json", dir, side))) break;
  }
  for (const std::string_view ext : {".wav", ".error.json"}) {
    if (auto moved = RenameFile(fmt::format("{}/{}{}", dir, uid, ext),
                                fmt::format("{}/{}{}", dir, side, ext));
        !moved && !IsNotExist(moved.error())) {
      return moved;
    }
    step();
  }
  const std::string side_envelope = fmt::format("{}/{}.json", dir, side);
  if (auto moved = RenameDurably(envelope, side_envelope); !moved) return moved;
  step();
  if (archive_indexed_ && dir != stateDir(kQuarantine)) {
    unindexEnvelope(envelope, std::string(uid));
    indexEnvelope(side_envelope, side);
  }
  log_->Info(
      "another recording under the call UID was dealt with; the earlier one is kept beside it",
      {{"uid", uid}, {"name", side + ".json"}});
  return {};
}

Status Spool::Confirm(std::string_view uid, std::string_view sent_audio) {
  const std::string day = archiveDay(clock_->Now());
  if (auto made = MakeDirs(day, kDirMode); !made) return made;
  // A name no call can have (an acknowledgement without one) names nothing held.
  if (!CheckUID(uid)) return Fail(ErrNotHeld);
  // The recording confirmed is the one sent: another under the uid, staged
  // once the sent one's files were removed by hand, was never sent.
  const bool in_sent = holdsAsSent(kSent, uid, sent_audio);
  const bool in_pending = !in_sent && holdsAsSent(kPending, uid, sent_audio);
  if (!in_sent && !in_pending) return Fail(ErrNotHeld);
  if (auto kept = keepBeside(day, uid); !kept) return kept;
  auto moved = moveTo(in_sent ? kSent : kPending, day, uid);
  if (!moved) return IsNotExist(moved.error()) ? Fail(ErrNotHeld) : moved;
  if (archive_indexed_) indexEnvelope(fmt::format("{}/{}.json", day, uid), std::string(uid));
  return {};
}

Status Spool::Quarantine(std::string_view uid, std::string_view reason,
                         std::string_view sent_audio) {
  // A name no call can have (an acknowledgement without one) names nothing
  // held, and there is no file name to record it under.
  if (!CheckUID(uid)) return Fail(ErrNotHeld);
  // As for Confirm: only the recording that was sent is set aside. Without
  // an audio record, whatever either state holds (a damaged call's files).
  const bool any = sent_audio.empty();
  const bool in_sent = any ? StatFile(callPath(kSent, uid, ".json")).has_value()
                           : holdsAsSent(kSent, uid, sent_audio);
  const bool in_pending = any ? StatFile(callPath(kPending, uid, ".json")).has_value()
                              : !in_sent && holdsAsSent(kPending, uid, sent_audio);
  if (!any && !in_sent && !in_pending) return Fail(ErrNotHeld);
  if (in_sent || in_pending) {
    if (auto kept = keepBeside(stateDir(kQuarantine), uid); !kept) return kept;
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
  // A call that neither state holds has nothing left to move. A move that
  // failed leaves the call whole where it was, and the refusal is not done:
  // said so, it is tried again.
  Status moved;
  if (any) {
    moved = move(kSent, kQuarantine, uid);
    if (!moved && IsNotExist(moved.error())) moved = move(kPending, kQuarantine, uid);
  } else {
    moved = move(in_sent ? kSent : kPending, kQuarantine, uid);
  }
  if (!moved && !IsNotExist(moved.error())) {
    // The record would count a call set aside that stays where it was.
    (void)RemoveFile(callPath(kQuarantine, uid, ".error.json"));
    return moved;
  }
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

// A folder that cannot be listed fails the list: its calls would count as
// never confirmed.
Result<std::set<std::string>> Spool::Confirmed() const {
  std::set<std::string> uids;
  WalkReport report;
  auto walked = WalkFiles(
      stateDir(kArchive),
      [&](const std::string&, const std::string& name, const FileInfo&) {
        if (std::string uid; EnvelopeUID(name, uid)) uids.insert(std::move(uid));
      },
      &report);
  if (!walked && !IsNotExist(walked.error())) return Fail(walked.error());
  if (report.unlisted_dirs > 0) {
    return Fail(Error(fmt::format("{} folder(s) in {} could not be listed", report.unlisted_dirs,
                                  stateDir(kArchive))));
  }
  return uids;
}

constexpr std::chrono::hours kKeptApart{1};

// The archive is the spool's record of what the service confirmed; a clock
// run days ahead would clear it at once, and once the clock was put right
// the captures of those calls would be sent again. So the cutoff the clock
// may reach moves on at most twice as fast as time passes on the steady
// clock, from where it stood at this run's first pruning or where the ledger
// kept it, and never back: a clock set back prunes by its own time, and put
// right again finds the cutoff where it was. Twice, so that a lag (a clock
// put right after running ahead) closes by itself.
WallTime Spool::archiveCutoff(std::chrono::hours max_age) {
  const WallTime wanted = clock_->Now() - max_age;
  const MonoTime now = clock_->Monotonic();
  const auto passed = archive_pruned_at_ ? now - *archive_pruned_at_ : MonoTime::duration{};
  archive_pruned_at_ = now;
  // A run's first pruning with nothing kept trusts the clock: a clock moved
  // ahead while the agent was stopped cannot be told from time that passed.
  // A clock behind the archive's own files is plainly behind: the reach
  // starts from those files, or putting the clock right would leave the
  // archive unpruned for as long as it was wrong.
  std::optional<WallTime> last = archive_cutoff_ ? archive_cutoff_ : settled_.archive_cutoff();
  if (!last) {
    WallTime newest = wanted + max_age;
    (void)WalkFiles(stateDir(kArchive),
                    [&](const std::string&, const std::string&, const FileInfo& info) {
                      newest = std::max(newest, info.modified);
                    });
    last = newest - max_age;
  }
  const WallTime most = *last + std::chrono::duration_cast<WallTime::duration>(2 * passed);
  const WallTime reached = std::max(*last, std::min(wanted, most));
  archive_cutoff_ = reached;
  const bool was_kept = settled_.archive_cutoff().has_value();
  // Kept only when it matters: an hour's difference prunes files at most an
  // hour early.
  const bool apart = reached > wanted + kKeptApart || reached < wanted - kKeptApart;
  settled_.set_archive_cutoff(apart ? std::optional<WallTime>(reached) : std::nullopt);
  // Kept at once when it begins: a restart soon after would trust the clock.
  // A failure is retried by the sweep's flushes.
  if (!was_kept && settled_.archive_cutoff()) (void)settled_.Write(root_, Flush::kForce);
  return std::min(reached, wanted);
}

Status Spool::PruneArchive(std::chrono::hours max_age) {
  const WallTime cutoff = archiveCutoff(max_age);
  auto walked = WalkFiles(stateDir(kArchive), [&](const std::string& path, const std::string& name,
                                                  const FileInfo& info) {
    if (info.modified >= cutoff || !RemoveFile(path)) return;
    if (std::string stem; archive_indexed_ && EnvelopeUID(name, stem)) unindexEnvelope(path, stem);
  });
  if (!walked && !IsNotExist(walked.error())) return walked;
  return {};
}

}  // namespace corvane::spool
