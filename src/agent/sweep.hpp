// The capture sweep: one pass over the recorder's captures directory that
// stages every new call in the spool. Runs on the agent's thread only, which
// alone touches the spool and its settled ledger.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "agent/settled_folders.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/walk.hpp"
#include "spool/spool.hpp"

namespace corvane::agent {

// Calls staged by one sweep at most; a larger backlog spreads over sweeps.
inline constexpr int kMaxStagedPerSweep = 200;
// Audio modified this recently may still be growing: some recorders write
// the sidecar first and the audio in place afterwards.
inline constexpr std::chrono::milliseconds kAudioQuietPeriod{3000};
// A capture that stays unsettled (no audio, an unreadable sidecar, a folder
// that cannot be listed) holds the ledger's watermark back for this long at
// most, counted from the first failure: long enough for any passing trouble,
// short enough that the ledger stays bounded when the trouble is for good.
// Past it the capture is given up with an error naming it.
inline constexpr std::chrono::hours kUnsettledHold{24};
// Folders that cannot have changed are passed over between full walks; a
// full walk lists every folder at least this often, so that a file system
// whose folder times cannot be trusted still has every capture found.
inline constexpr std::chrono::minutes kFullWalkEvery{5};
// An unreadable sidecar is named when first met, then reminded of this often.
inline constexpr std::chrono::hours kUnreadableReminder{1};

struct SweepSettings {
  std::string captures_dir;
  std::string source_id;  // the recorder name in every call UID
  std::int64_t min_duration_ms = 0;
  std::chrono::milliseconds quiet_period = kAudioQuietPeriod;
};

class Sweeper {
 public:
  // `spool`, `log` and `clock` must outlive the Sweeper.
  Sweeper(SweepSettings settings, spool::Spool& spool, Logger& log,
          const Clock& clock = Clock::System());

  // One pass: every sidecar ("<stem>.json", exactly that extension) below
  // the captures directory that the ledger does not hold, whose audio
  // ("<stem>.wav" beside it) exists and has been quiet for the quiet period,
  // goes through Enqueue, until kMaxStagedPerSweep calls were staged (the
  // walk stops at the next sidecar). A settled sidecar costs one metadata
  // read and one ledger lookup; it is never opened. Entries that cannot be
  // examined and a missing captures directory are passed over silently.
  // A folder whose every sidecar was settled at the last look, and whose
  // entries cannot have changed since, is not listed again, except by a full
  // walk every kFullWalkEvery and after any folder or entry could not be
  // examined.
  // Ends with one warning for the sidecars that could not be read, then, when
  // the walk was not cut short by the limit, moves the ledger's watermark no
  // further than the oldest capture left unsettled, and an unforced flush.
  void Sweep();

  // Pulls back a settled watermark that is ahead of the clock (the clock was
  // wrong when it moved, or is wrong now), and marks by name every capture
  // now in the captures folder that it settled and that no capture written
  // under the clock as it stands could be dated like: those were dealt with,
  // and a clock put right later must not bring them back. The ledger is then
  // written at once. Sweep begins with it; the agent also calls it at start
  // and on every tick, connected or not, so that a clock set back and
  // forward again during an outage is seen. A capture given up in this run
  // is not marked: mending and touching it must still send it.
  void CheckClock();
  // Writes the settled ledger (`mode` as FlushSettled), with a warning when
  // that starts failing and hourly while it goes on; the agent's clock tick
  // calls it too, as nothing else writes the ledger during an outage.
  void Persist(spool::Flush mode);

  // Deals with one sidecar whose audio is present. True only when the call
  // was newly staged. Unreadable sidecars are counted for the sweep's
  // warning; encrypted and short calls are settled without staging; a call
  // that cannot be built or staged is logged and left unsettled, so the next
  // sweep tries it again. A call the spool declined is settled only when the
  // spool already has the recording; any other decline (no room, a call too
  // large for the budget, another recording under the UID) leaves the
  // capture unsettled under the day-long hold, named in a log line.
  [[nodiscard]] bool Enqueue(const std::string& sidecar_path, const std::string& audio_path,
                             WallTime modified);

  // The current (or last) sweep's unreadable sidecars: how many, and the
  // first as "<file name>: <error>".
  std::int64_t unreadable() const { return unreadable_; }
  const std::string& first_unreadable() const { return first_unreadable_; }
  // Captures the current (or last) sweep left waiting for room in the spool.
  std::int64_t waiting_for_room() const { return waiting_for_room_; }
  // The last sweep found no captures directory at all (an unmounted drive, a
  // recorder pointed elsewhere): said in the status report, not the log.
  bool folder_missing() const { return folder_missing_; }

 private:
  WalkStep visit(const WalkEntry& entry);
  WalkStep reachSidecar();
  bool audioStillGrowing(WallTime audio_modified) const;
  // The capture (or folder) under `key`, modified at `modified` (min() for
  // unknown), stays unsettled this sweep for `why`.
  void holdBack(const std::string& key, WallTime modified, std::string_view why);
  // A folder or entry could not be examined: what it holds is unknown, so
  // the watermark is held back and the next sweep walks everything.
  void couldNotExamine(const std::string& key);
  void warnUnexamined(const Error& why);
  void warnIfAhead(const std::string& sidecar_path, WallTime modified);
  void noteMovedInOld(const std::string& sidecar_path, const FileInfo& info);
  bool sentBefore(const std::string& sidecar_path) const;
  void declined(const std::string& sidecar_path, WallTime modified, const std::string& call_uid,
                std::int64_t audio_bytes, spool::Outcome outcome);
  void noteUnreadable(const std::string& sidecar_path, const Error& error);
  void endOfSweepLines();

  SweepSettings settings_;
  spool::Spool& spool_;
  Logger& log_;
  const Clock& clock_;
  int staged_ = 0;
  bool cut_short_ = false;
  WallTime hold_ = WallTime::max();
  std::int64_t unreadable_ = 0;
  std::string first_unreadable_;
  // Unreadable sidecars already named this run; a new one is named at once,
  // the rest reminded of hourly.
  std::unordered_set<std::string> unreadable_named_;
  bool unreadable_new_ = false;
  std::optional<MonoTime> unreadable_warned_;
  std::optional<MonoTime> unexamined_warned_;
  std::optional<MonoTime> persist_warned_;  // the ledger could not be written
  // The spool had no room: one warning per episode, each waiting capture
  // named once in it.
  std::int64_t waiting_for_room_ = 0;
  bool room_short_ = false;
  std::unordered_set<std::string> room_named_;
  // Captures that could not be queued (a full disk, an archive that cannot
  // be read), with when each was last named: every sweep tries again, and
  // the error is said again hourly, not at every try.
  std::map<std::string, MonoTime, std::less<>> queue_failed_told_;
  // Captures named once this run for a decline that lasts (too large, a
  // call UID another recording holds).
  std::unordered_set<std::string> declines_named_;
  bool folder_missing_ = false;
  // Captures named in an error this run, with the start of the hold given
  // up: a hold that starts afresh is reported afresh.
  std::map<std::string, WallTime, std::less<>> given_up_;
  // When this run first held each capture back on the steady clock, and
  // whether the ledger held it already.
  struct HeldSince {
    MonoTime began;
    bool inherited = false;
  };
  std::map<std::string, HeldSince, std::less<>> held_since_;
  std::set<std::string, std::less<>> held_now_;
  // Sidecars that came in with a time older than the watermark (moved or
  // copied with their times kept): counted for one warning per sweep, each
  // once per run.
  std::unordered_set<std::string> moved_in_old_;
  std::int64_t moved_in_count_ = 0;
  std::string first_moved_in_;
  std::string audio_name_;  // reused, so that settled sidecars allocate nothing
  SettledFolders folders_;
  bool unexamined_ = false;  // something could not be examined this sweep
  bool full_walk_due_ = true;
  MonoTime last_full_walk_{};
};

}  // namespace corvane::agent
