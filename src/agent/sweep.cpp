#include "agent/sweep.hpp"

#include <cmath>
#include <utility>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "capture/envelope.hpp"
#include "capture/sidecar.hpp"
#include "capture/utc_time.hpp"

namespace corvane::agent {

namespace {

constexpr std::string_view kSidecarExt = ".json";
constexpr std::string_view kAudioExt = ".wav";

// Whole milliseconds, truncated toward zero, below the minimum. Compared in
// floating point so that no recorder value can overflow a conversion.
bool tooShort(double call_length_s, std::int64_t min_duration_ms) {
  return std::trunc(call_length_s * 1000) < static_cast<double>(min_duration_ms);
}

}  // namespace

Sweeper::Sweeper(SweepSettings settings, spool::Spool& spool, Logger& log, const Clock& clock)
    : settings_(std::move(settings)),
      spool_(spool),
      log_(log),
      clock_(clock),
      folders_(clock, [this] { return reachSidecar(); }) {}

void Sweeper::Sweep() {
  unreadable_ = 0;
  first_unreadable_.clear();
  unreadable_new_ = false;
  waiting_for_room_ = 0;
  moved_in_count_ = 0;
  first_moved_in_.clear();
  staged_ = 0;
  cut_short_ = false;
  hold_ = WallTime::max();
  unexamined_ = false;
  // Before any capture is looked at: a watermark ahead of the clock would
  // pass every new one by.
  CheckClock();
  const MonoTime started = clock_.Monotonic();
  auto root = StatPath(settings_.captures_dir);
  folder_missing_ = !root && IsNotExist(root.error());
  const bool full = full_walk_due_ || started - last_full_walk_ >= kFullWalkEvery;
  folders_.Begin(!full);
  // A missing captures directory is an empty sweep; one that cannot be read
  // is too, but then nothing can be vouched for.
  WalkReport report;
  auto walked = Walk(
      settings_.captures_dir, [this](const WalkEntry& entry) { return visit(entry); }, &report,
      &folders_);
  if (!walked || report.unlisted_dirs > 0) {
    couldNotExamine(settings_.captures_dir);
    warnUnexamined(walked ? Error(fmt::format("{} folder(s) below it could not be listed",
                                              report.unlisted_dirs))
                          : walked.error());
  } else if (!folder_missing_) {
    unexamined_warned_.reset();
  }
  folders_.End(full && walked && !cut_short_);
  full_walk_due_ = unexamined_ || (full && cut_short_);
  if (full && !full_walk_due_) last_full_walk_ = started;
  endOfSweepLines();
  // A walk stopped by the limit has not seen what lies beyond the stop, and
  // that may be older than anything it marked. A walk that passed folders
  // over by their outline has not seen them either: a sidecar added within
  // the same tick of a folder's time as its last listing (coarse times, or a
  // file server whose clock is behind ours) leaves the folder looking
  // unchanged, and only a full listing finds it.
  if (full && !cut_short_) spool_.AdvanceSettled(hold_);
  if (full && !cut_short_ && !unexamined_) {
    spool_.ForgetStaleHolds();
    std::erase_if(held_since_,
                  [this](const auto& entry) { return !held_now_.contains(entry.first); });
  }
  held_now_.clear();
  Persist(spool::Flush::kIfDue);
}

void Sweeper::CheckClock() {
  const auto band = spool_.CheckSettledClock();
  if (!band) return;
  // Only what is there now: a capture that comes later with such a date was
  // written under another clock, and is looked at. A folder that cannot be
  // listed leaves its captures to be looked at again, which the spool's own
  // record keeps from going twice wherever it still holds them.
  (void)Walk(settings_.captures_dir, [&](const WalkEntry& entry) {
    if (entry.IsDir() || !entry.name().ends_with(kSidecarExt)) return WalkStep::kContinue;
    auto info = entry.Info();
    // Only a capture that also arrived under the old clock (its status-change
    // time, on Windows its creation time, in the band too) was dealt with:
    // one dated ahead by a recorder whose own clock is ahead arrived under
    // this one. A capture given up was passed by the watermark unsent, and
    // one held was never dealt with: they stay free to be sent.
    const auto inBand = [&](WallTime when) { return when >= band->low && when < band->high; };
    if (info && inBand(info->modified) && inBand(info->changed) &&
        !given_up_.contains(entry.path()) && !spool_.SettledHeld(entry.path())) {
      spool_.MarkSettled(entry.path(), info->modified);
    }
    return WalkStep::kContinue;
  });
  // Written at once: a crash before the next due flush would bring the wrong
  // watermark back, and once the clock had passed it, nothing would pull it
  // back again. A failure is retried at every tick.
  Persist(spool::Flush::kForce);
}

// Retried at every tick while it fails; said when it begins, then reminded
// of hourly, so that a disk that stays full does not flood the log.
void Sweeper::Persist(spool::Flush mode) {
  auto flushed = spool_.FlushSettled(mode);
  if (flushed) {
    persist_warned_.reset();
    return;
  }
  const MonoTime now = clock_.Monotonic();
  if (persist_warned_ && now - *persist_warned_ < kUnreadableReminder) return;
  persist_warned_ = now;
  log_.Warn("could not persist the settled record", {{"err", flushed.error()}});
}

WalkStep Sweeper::visit(const WalkEntry& entry) {
  const std::string_view name = entry.name();
  const bool sidecar = name.ends_with(kSidecarExt) && !entry.IsDir();
  folders_.Note(entry, sidecar);
  if (!sidecar) return WalkStep::kContinue;
  if (reachSidecar() == WalkStep::kStop) return WalkStep::kStop;
  auto info = entry.Info();
  if (!info) {
    if (!IsNotExist(info.error())) couldNotExamine(entry.path());
    return WalkStep::kContinue;
  }
  if (spool_.Has(entry.path(), info->modified)) {
    noteMovedInOld(entry.path(), *info);
    return WalkStep::kContinue;
  }

  const std::string_view stem = name.substr(0, name.size() - kSidecarExt.size());
  audio_name_.assign(stem).append(kAudioExt);
  auto audio = entry.Sibling(audio_name_);
  if (!audio || audioStillGrowing(audio->modified)) {
    holdBack(entry.path(), info->modified,
             audio ? "its audio is still being written" : "its audio is missing");
    return WalkStep::kContinue;
  }

  const std::string& sidecar_path = entry.path();
  std::string audio_path = sidecar_path.substr(0, sidecar_path.size() - kSidecarExt.size());
  audio_path.append(kAudioExt);
  if (Enqueue(sidecar_path, audio_path, info->modified)) ++staged_;
  return WalkStep::kContinue;
}

// Every sidecar reached, listed or passed over with its settled folder,
// stops the walk once the limit is reached.
WalkStep Sweeper::reachSidecar() {
  if (staged_ < kMaxStagedPerSweep) return WalkStep::kContinue;
  cut_short_ = true;
  return WalkStep::kStop;
}

// A write moves the modification time to the writer's now, so audio still
// being written carries a time close to ours. A time far in the future
// (a clock set back) does not keep the call waiting.
bool Sweeper::audioStillGrowing(WallTime audio_modified) const {
  const WallTime now = clock_.Now();
  return audio_modified > now - settings_.quiet_period &&
         audio_modified < now + settings_.quiet_period;
}

// What cannot be examined may hold captures of any age: the watermark
// stays where it is while the hold lasts.
void Sweeper::couldNotExamine(const std::string& key) {
  unexamined_ = true;
  holdBack(key, WallTime::min(), "it could not be examined");
}

// Said when it begins, then reminded of hourly: captures there wait unseen,
// and nothing else in the log would say so.
void Sweeper::warnUnexamined(const Error& why) {
  if (folder_missing_) return;
  const MonoTime now = clock_.Monotonic();
  if (unexamined_warned_ && now - *unexamined_warned_ < kUnreadableReminder) return;
  unexamined_warned_ = now;
  log_.Warn(
      "the captures folder cannot be examined in full; captures there wait until it can be read",
      {{"path", settings_.captures_dir}, {"err", why}});
}

// The hold is counted from the first failure, kept in the ledger: a capture
// that was already old when it first failed (a backlog after an outage) is
// held as long as a new one.
void Sweeper::holdBack(const std::string& key, WallTime modified, std::string_view why) {
  folders_.MarkUnsettled();
  const WallTime since = spool_.HoldSettled(key);
  // The day is counted on the wall clock, as the hold outlives a restart,
  // but a hold that began in this run must also have lasted that long on
  // the steady clock: a clock moved forward does not give a capture up
  // seconds after it began to wait.
  const MonoTime now = clock_.Monotonic();
  // A hold the ledger already had when this run first met it is judged on
  // the wall clock alone.
  const auto seen = held_since_.try_emplace(key, HeldSince{now, since < clock_.Now()}).first;
  held_now_.insert(key);
  if (clock_.Now() - since < kUnsettledHold ||
      (!seen->second.inherited && now - seen->second.began < kUnsettledHold)) {
    hold_ = std::min(hold_, modified);
    return;
  }
  auto [reported, added] = given_up_.try_emplace(key, since);
  if (!added && reported->second == since) return;
  reported->second = since;
  log_.Error(
      "capture given up after a day unsettled, it will not be sent -- to send it, mend it "
      "and give its sidecar a current modification time",
      {{"path", key}, {"reason", why}, {"since", capture::FormatUTCSeconds(since)}});
}

// The capture is sent, but its date cannot be trusted to move the watermark;
// once settled it is never looked at again, so this is said once.
void Sweeper::warnIfAhead(const std::string& sidecar_path, WallTime modified) {
  if (modified <= clock_.Now() + spool::kFutureAllowance) return;
  log_.Warn("capture is dated in the future -- check the recorder's clock",
            {{"path", BaseOf(sidecar_path)}, {"modified", capture::FormatUTCSeconds(modified)}});
}

// A capture that arrived after the watermark (its status-change time, or on
// Windows its creation time, is later) but carries an older modification time
// was moved or copied in with its times kept. The watermark settles it
// unread; sending it by itself could resend months of calls after a restore,
// so the site is told instead.
void Sweeper::noteMovedInOld(const std::string& sidecar_path, const FileInfo& info) {
  if (info.changed < spool_.SettledWatermark()) return;
  if (!spool_.SettledByWatermarkAlone(sidecar_path, info.modified)) return;
  if (!moved_in_old_.insert(sidecar_path).second) return;
  if (sentBefore(sidecar_path)) return;
  if (moved_in_count_++ == 0) first_moved_in_ = sidecar_path;
}

// An attribute change (chmod, chown, a hard link) moves the status-change
// time of captures long dealt with: one whose call the spool holds in any
// state, or that is never sent by rule, is no news. Read once per run.
bool Sweeper::sentBefore(const std::string& sidecar_path) const {
  auto sidecar = capture::ReadSidecar(sidecar_path);
  if (!sidecar) return false;
  if (sidecar->encrypted || tooShort(sidecar->call_length, settings_.min_duration_ms)) return true;
  const std::string audio_path =
      sidecar_path.substr(0, sidecar_path.size() - kSidecarExt.size()) + std::string(kAudioExt);
  auto audio = ReadFile(audio_path);
  if (!audio) return false;
  const auto* bytes = reinterpret_cast<const std::byte*>(audio->data());
  auto sha = Sha256Hex(std::span<const std::byte>(bytes, audio->size()));
  if (!sha) return false;
  return spool_.HoldsCall(capture::SafeUID(capture::CallUID(settings_.source_id, *sidecar)),
                          static_cast<std::int64_t>(audio->size()), *sha);
}

void Sweeper::endOfSweepLines() {
  const MonoTime now = clock_.Monotonic();
  if (unreadable_ > 0 && (unreadable_new_ || !unreadable_warned_ ||
                          now - *unreadable_warned_ >= kUnreadableReminder)) {
    log_.Warn("sidecars could not be read",
              {{"count", unreadable_}, {"example", first_unreadable_}});
    unreadable_warned_ = now;
  }
  if (moved_in_count_ > 0) {
    log_.Warn(
        "sidecars dated before the settled record's watermark were passed over unread -- if one "
        "was never sent, give it a current modification time",
        {{"count", moved_in_count_}, {"example", first_moved_in_}});
  }
  if (room_short_ && waiting_for_room_ == 0) {
    log_.Info("room in the spool again, waiting captures are queued");
    room_short_ = false;
    room_named_.clear();
  }
}

// The example is "<file name>: <what is wrong>". A decoding error already
// starts "sidecar <file name>", which would name the file twice.
void Sweeper::noteUnreadable(const std::string& sidecar_path, const Error& error) {
  ++unreadable_;
  if (unreadable_named_.insert(sidecar_path).second) unreadable_new_ = true;
  if (!first_unreadable_.empty()) return;
  const std::string name = BaseOf(sidecar_path);
  std::string_view text = error.text();
  if (const std::string named = "sidecar " + name; text.starts_with(named)) {
    text.remove_prefix(named.size());
    if (text.starts_with(":")) text.remove_prefix(1);
    if (text.starts_with(" ")) text.remove_prefix(1);
  }
  first_unreadable_ = name + ": " + std::string(text);
}

// Every decline that leaves a capture unsettled is named: the capture waits
// under the day-long hold and is given up by name if it never goes.
void Sweeper::declined(const std::string& sidecar_path, WallTime modified,
                       const std::string& call_uid, std::int64_t audio_bytes,
                       spool::Outcome outcome) {
  holdBack(sidecar_path, modified, spool::Describe(outcome));
  if (outcome == spool::Outcome::kNoRoom) {
    ++waiting_for_room_;
    if (!room_short_) {
      room_short_ = true;
      auto figures = spool_.Figures();
      // Files that are no calls (left there by hand) count toward the
      // budget as well; the calls are then not what fills it.
      const bool no_calls = figures && figures->pending == 0 && figures->sent == 0;
      log_.Warn(no_calls
                    ? "spool full, new captures wait for room -- files that are not calls fill "
                      "\"pending\" or \"sent\"; remove them"
                    : "spool full, new captures wait for room -- the calls it holds await the "
                      "service's confirmation; raise maxSpoolBytes if this lasts",
                {{"maxBytes", spool_.max_bytes()},
                 {"bytes", figures ? figures->bytes : -1},
                 {"pending", figures ? figures->pending : -1},
                 {"sent", figures ? figures->sent : -1}});
    }
    if (room_named_.insert(sidecar_path).second) {
      log_.Info("capture waits for room in the spool", {{"path", sidecar_path}});
    }
    return;
  }
  if (!declines_named_.insert(sidecar_path).second) return;
  if (outcome == spool::Outcome::kTooLarge) {
    log_.Error(
        "capture is larger than the spool's whole budget and cannot be queued -- raise "
        "maxSpoolBytes",
        {{"path", sidecar_path}, {"bytes", audio_bytes}, {"maxBytes", spool_.max_bytes()}});
    return;
  }
  log_.Warn(
      "another recording with the same call UID is waiting or in flight, this capture waits "
      "until it has left",
      {{"path", sidecar_path}, {"uid", call_uid}});
}

bool Sweeper::Enqueue(const std::string& sidecar_path, const std::string& audio_path,
                      WallTime modified) {
  auto sidecar = capture::ReadSidecar(sidecar_path);
  if (!sidecar) {
    noteUnreadable(sidecar_path, sidecar.error());
    holdBack(sidecar_path, modified, "its sidecar cannot be read");
    return false;
  }
  if (sidecar->encrypted || tooShort(sidecar->call_length, settings_.min_duration_ms)) {
    spool_.MarkSettled(sidecar_path, modified);
    return false;
  }
  auto call = capture::Build(settings_.source_id, *sidecar, audio_path, clock_);
  if (!call) {
    log_.Warn("could not build the envelope",
              {{"path", BaseOf(sidecar_path)}, {"err", call.error()}});
    holdBack(sidecar_path, modified, "its envelope cannot be built");
    return false;
  }
  auto added = spool_.Add(capture::SafeUID(call->uid), call->envelope, call->audio);
  if (!added) {
    const MonoTime now = clock_.Monotonic();
    auto [told, first] = queue_failed_told_.try_emplace(sidecar_path, now);
    if (first || now - told->second >= kUnreadableReminder) {
      told->second = now;
      log_.Error("could not queue a call",
                 {{"uid", call->uid}, {"err", added.error()}, {"path", BaseOf(sidecar_path)}});
    }
    holdBack(sidecar_path, modified, "it cannot be queued");
    return false;
  }
  queue_failed_told_.erase(sidecar_path);
  if (!added->Settles()) {
    declined(sidecar_path, modified, call->uid, static_cast<std::int64_t>(call->audio.size()),
             added->outcome);
    return false;
  }
  warnIfAhead(sidecar_path, modified);
  spool_.MarkSettled(sidecar_path, modified);
  return static_cast<bool>(*added);
}

}  // namespace corvane::agent
