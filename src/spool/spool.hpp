// The on-disk queue of calls between capture reading and the dispatch
// stream. A call is a pair of files, <uid>.wav and <uid>.json, in one of the
// state directories "pending", "sent", "archive/YYYY/MM/DD" and "quarantine";
// it is present in a state exactly when its ".json" is there. What "pending"
// and "sent" hold (their bytes; their envelopes in the drain's order) is kept
// in memory so that the cost of a call does not grow with the calls waiting,
// but only as a cache of the folders: it is counted afresh whenever either
// folder's modification time shows a change the spool did not make itself,
// and whenever a step finds a file it expected gone. Which calls the archive
// holds is kept the same way, by uid, for every day folder.
//
// Threads: only the agent's thread calls the operations that change the
// spool or the settled ledger (no locks are taken). Depth() may be called
// from any thread at any time; a count taken during a move may be off by one.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "spool/held.hpp"
#include "spool/settled.hpp"

namespace corvane::spool {

// Confirm found the call in neither "sent" nor "pending", or Quarantine was
// given a uid no call can have ("call not held").
extern const Sentinel ErrNotHeld;

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kArchive = "archive";
inline constexpr std::string_view kQuarantine = "quarantine";
// How long confirmed calls stay in the archive, the spool's record that they
// need not be sent again.
inline constexpr std::chrono::hours kArchiveKeep{72};
// The longest backfill window taken as given: a century, "everything".
inline constexpr std::chrono::hours kBackfillLimit{24 * 365 * 100};

// An envelope's audio record as "<byteLength>/<sha256>", the same for two
// envelopes exactly when they describe the same recording; empty when the
// text is not JSON or records no audio.
std::string AudioRecordOf(std::string_view envelope);

// One waiting call read back from "pending".
struct Entry {
  std::string envelope;          // the ".json" text exactly as stored
  std::vector<std::byte> audio;  // the ".wav" bytes
};

// What the queue holds; see Spool::Figures.
struct QueueFigures {
  std::int64_t pending = 0;
  std::int64_t sent = 0;
  std::int64_t bytes = 0;
  std::optional<WallTime> oldest;  // the oldest envelope in either folder
};

// What Add did with a call. Only kAdded stages it; kWaiting, kInFlight,
// kConfirmed and kRefused mean the spool already has this recording (the
// same audio, by the envelope's "audio" "byteLength" and "sha256") and the
// capture is dealt with; the other declines leave it to be offered again.
enum class Outcome {
  kAdded,
  kWaiting,    // "pending" holds it
  kInFlight,   // "sent" holds it: written to the service, not yet confirmed
  kConfirmed,  // an archive day folder holds it
  kRefused,    // the quarantine holds it, refused by the service
  kNameTaken,  // another recording under the same uid is in "pending" or "sent"
  kNoRoom,     // the budget is full and no waiting call is left to drop
  kTooLarge,   // the audio alone is larger than the whole budget
};

struct Intake {
  Outcome outcome = Outcome::kAdded;
  // True when the call was staged.
  explicit operator bool() const { return outcome == Outcome::kAdded; }
  // True when the capture needs no further offer: staged, or already held.
  bool Settles() const;
};

// A short phrase for log lines ("no room in the spool").
std::string_view Describe(Outcome outcome);

// No error when `uid` can name a call's files: not empty, no "/", "\" or NUL.
// Error: "invalid call uid <quoted uid>".
[[nodiscard]] Status CheckUID(std::string_view uid);

class Spool {
 public:
  // Opens the spool at `root`: creates "pending", "sent", "archive" and
  // "quarantine" (mode 0750; existing ones are kept), loads the settled
  // ledger with the `backfill` window (a file there that cannot be used is
  // logged as a warning), moves calls left in "sent" back to "pending", and
  // heals the moves a crash cut short between their two renames: a call whose
  // audio already reached the archive or the quarantine joins it there, and
  // one whose audio is nowhere is quarantined as damaged. Every call then sits
  // whole in one state. Errors: "creating <dir name>: <cause>", the reclaim's,
  // or "recovering <name>: <cause>".
  // `log` and `clock` must outlive the spool. `max_bytes` bounds the bytes in
  // "pending" and "sent" together. `drop_dir` is where calls dropped for room
  // go (see set_drop_dir); empty means the system's temporary directory.
  [[nodiscard]] static Result<std::unique_ptr<Spool>> New(std::string root, std::int64_t max_bytes,
                                                          std::chrono::seconds backfill,
                                                          Logger& log,
                                                          const Clock& clock = Clock::System(),
                                                          std::string drop_dir = {});

  // Stages the call in "pending": the audio first, the envelope (compact JSON,
  // keys in byte order) last, each written to a ".partial" sibling, synced and
  // renamed into place. From the envelope's rename on the call is queued.
  // Writes nothing and says why (Outcome) when the spool already holds this
  // recording in any state but dropped (a capture swept again after a crash
  // or a clock change), when another recording holds the uid in "pending" or
  // "sent" (it is staged once that one has left), when the audio is larger
  // than the whole budget, or when no room could be made. To make room the
  // oldest waiting calls are moved out of the spool into the drop directory,
  // each logged as an error; nothing is dropped for audio that cannot fit.
  // A recording under a uid the archive or quarantine holds with other audio
  // is staged: the service decides. Errors: "staging audio for <uid>: ...",
  // "staging envelope for <uid>: ...", a rename's or the drop's; leftovers
  // of a failed Add are never listed and are overwritten by the next Add.
  [[nodiscard]] Result<Intake> Add(std::string_view uid, const boost::json::value& envelope,
                                   std::span<const std::byte> audio);

  // The settled ledger, keyed by the sidecar's path as the sweep found it and
  // dated by its modification time. FlushSettled writes "settled.json"
  // durably: kIfDue at most every 30 seconds, kForce at once; either only when
  // something is unwritten. A failed write is retried by the next flush.
  // AdvanceSettled moves the watermark after a sweep that saw every capture;
  // `hold` is the oldest one it left unsettled (Settled::Advance).
  // CheckSettledClock pulls back a watermark that is ahead of the clock,
  // logs a warning and returns the band the caller is to mark
  // (Settled::PullBackIfAhead); the caller then writes the ledger at once.
  // Since the last check that found the clock right, the clock cannot have
  // been wrong for longer than that, so the watermark goes back only that
  // far; at the first check of an opened spool that is unknown and it goes
  // back as far as the archive still holds confirmed calls, two hours to
  // kArchiveKeep, or the backfill window up to kArchiveKeep when the archive
  // holds nothing dated before now (startLookBack).
  bool Has(std::string_view key, WallTime modified) const;
  void MarkSettled(std::string_view key, WallTime modified);
  void AdvanceSettled(WallTime hold);
  [[nodiscard]] std::optional<ClockBand> CheckSettledClock();
  WallTime SettledWatermark() const { return settled_.watermark(); }
  bool SettledByWatermarkAlone(std::string_view key, WallTime modified) const {
    return settled_.ByWatermarkAlone(key, modified);
  }
  // Holds of captures the sweep could not settle (Settled::HoldSince and
  // Settled::ForgetUntouchedHolds).
  WallTime HoldSettled(std::string_view key);
  bool SettledHeld(std::string_view key) const { return settled_.Held(key); }
  void ForgetStaleHolds();
  [[nodiscard]] Status FlushSettled(Flush mode);

  // File-safe UIDs of the waiting calls, oldest envelope first; `limit` <= 0
  // means all. Lists and examines the folder. Error: the listing failure.
  [[nodiscard]] Result<std::vector<std::string>> Pending(int limit) const;
  // The drain's next call, in Pending's order, from memory: the waiting call
  // after `at` (the oldest when `at` is empty), which `at` then names. False
  // when none is left. Calls staged or returned to "pending" meanwhile are
  // met where their envelope's time puts them. Error: the first count's.
  [[nodiscard]] Result<bool> NextWaiting(std::optional<Waiting>& at) const;
  // The waiting call's envelope text and audio. Error: the first read failure.
  [[nodiscard]] Result<Entry> Read(std::string_view uid) const;
  // The same into `into`, whose buffers are reused: a drain that reads call
  // after call into one Entry allocates the audio's room once, not per call.
  // On failure `into` holds nothing worth using.
  [[nodiscard]] Status ReadInto(std::string_view uid, Entry& into) const;
  // True when "pending" holds the call's envelope and its audio is not
  // there: the call can never be sent.
  [[nodiscard]] bool AudioMissing(std::string_view uid) const;
  // "pending" -> "sent", once the call's frame is on the connection.
  [[nodiscard]] Status MarkSent(std::string_view uid);
  // "sent" (or else "pending") -> today's UTC archive directory. ErrNotHeld
  // when neither holds the call; any other failure leaves it where it was.
  // `sent_audio`, when not empty, is the audio record of the recording that
  // was sent (AudioRecordOf its envelope): another recording under the uid,
  // staged after the sent one's files were removed by hand, is not taken.
  // When another recording under the uid is archived there already, the
  // settled ledger is written first (its envelope is the spool's only record
  // of that recording): error "writing the settled record before replacing
  // <uid>.json: ...". Quarantine does the same for "quarantine/<uid>.json".
  [[nodiscard]] Status Confirm(std::string_view uid, std::string_view sent_audio = {});
  // Writes "quarantine/<uid>.error.json" ({"at","reason","uid"}) durably, then
  // moves the call there from "sent" or "pending" if either holds it. A move
  // that fails leaves the call whole where it was, to be sent again. Fails
  // only when the record or the ledger cannot be written, or with ErrNotHeld for a uid no
  // call can have (empty, or with a path separator or NUL).
  // `sent_audio` as for Confirm.
  [[nodiscard]] Status Quarantine(std::string_view uid, std::string_view reason,
                                  std::string_view sent_audio = {});
  // Sets aside a call whose files are damaged (see CheckEntry): logs ERROR
  // "damaged call set aside" with the uid and the damage, then quarantines it
  // with the reason "damaged: <damage>". Errors: Quarantine's.
  [[nodiscard]] Status SetAsideDamaged(std::string_view uid, std::string_view damage);
  // Moves everything in "sent" back to "pending" (audio before envelopes) and
  // logs how many files moved. Error: "reclaiming <name>: <cause>".
  [[nodiscard]] Status ReclaimSent();

  // Calls in "pending" and "sent". Safe from any thread: before the first
  // count it lists the two folders.
  [[nodiscard]] Result<std::int64_t> Depth() const;
  // File-safe UIDs in "pending" and "sent".
  [[nodiscard]] Result<std::set<std::string>> Holding() const;
  // The bytes of every entry in "pending" and "sent", whatever its name, as
  // the budget is compared with them.
  [[nodiscard]] Result<std::int64_t> HeldBytes() const;
  // True when any state, the archive's day folders included, holds a call
  // under `uid` whose envelope records this audio (its size and SHA-256).
  [[nodiscard]] bool HoldsCall(std::string_view uid, std::int64_t audio_bytes,
                               std::string_view audio_sha256) const;
  // File-safe UIDs under "archive"; unreadable subdirectories are skipped.
  [[nodiscard]] Result<std::set<std::string>> Confirmed() const;
  // The audio records ("<byteLength>/<sha256>", lowercase) of the envelopes
  // the archive's day folders hold under `uid`: the recordings confirmed
  // under it. Envelopes without a whole audio record, or that cannot be
  // read, are left out.
  std::vector<std::string> ArchivedAudio(std::string_view uid) const;
  // What "pending" and "sent" hold, for the agent's status report: their
  // envelopes, the bytes of every entry (as the budget counts them) and the
  // oldest envelope's time, all from memory once counted. Error: the count's
  // listing failure.
  [[nodiscard]] Result<QueueFigures> Figures() const;
  // Calls dropped from "pending" to make room since the spool was opened.
  std::int64_t dropped() const { return dropped_; }
  std::int64_t max_bytes() const { return max_bytes_; }
  // Removes every file under "archive" modified more than `max_age` ago;
  // directories stay. Single files never fail it. A clock that jumped ahead
  // moves the cutoff no faster than twice the time that passed (see
  // archiveCutoff).
  [[nodiscard]] Status PruneArchive(std::chrono::hours max_age);

  const std::string& root() const { return root_; }

  // Where calls dropped for room go; the system's temporary directory unless
  // set. Dropping renames, so it must be on the spool's file system.
  void set_drop_dir(std::string dir) { drop_dir_ = std::move(dir); }
  const std::string& drop_dir() const { return drop_dir_; }

  // Test seam: called after every step of a state move that changes the disk
  // (each rename, the quarantine record). A hook that throws stops the move
  // right there, as a crash would.
  void set_step_hook(std::function<void()> hook) { step_hook_ = std::move(hook); }

 private:
  Spool(std::string root, std::int64_t max_bytes, Logger& log, const Clock& clock, Settled settled);

  std::string stateDir(std::string_view state) const;
  std::string callPath(std::string_view state, std::string_view uid, std::string_view ext) const;
  std::string archiveDay(WallTime when) const;
  // Whether the spool already holds this recording, and where. Errors: an
  // archive that cannot be read, which must not pass for one without it.
  Result<std::optional<Outcome>> held(std::string_view uid,
                                      const boost::json::value& envelope) const;
  Result<bool> archived(std::string_view uid, const std::string& identity) const;
  Result<std::string> audioBeside(const std::string& envelope_path) const;
  [[nodiscard]] Status eachArchived(std::string_view uid,
                                    const std::function<void(std::string)>& visit) const;
  // Errors: the archive folder cannot be read; it is indexed again next time.
  [[nodiscard]] Status indexArchive() const;
  void indexEnvelope(const std::string& path, const std::string& stem) const;
  void unindexEnvelope(const std::string& path, const std::string& stem) const;
  [[nodiscard]] Status keepBeside(const std::string& dir, std::string_view uid);
  bool refused(std::string_view uid, const std::string& identity) const;
  // True when `state` holds the uid as the recording `sent_audio` names
  // (any recording when either has no audio record).
  bool holdsAsSent(std::string_view state, std::string_view uid, std::string_view sent_audio) const;
  std::vector<std::string> quarantined(std::string_view uid) const;
  // kAdded when there is room for `need` more bytes.
  [[nodiscard]] Result<Outcome> makeRoom(std::int64_t need);
  WallTime archiveCutoff(std::chrono::hours max_age);
  std::chrono::seconds startLookBack() const;
  // Counts held_ from "pending" and "sent" unless it is counted and neither
  // folder changed since. Error: the listing failure; held_ stays uncounted.
  [[nodiscard]] Status countHeld() const;
  // Forgets held_ when a folder's modification time is not the one the
  // spool last saw, so that the next use counts afresh.
  void checkFolders() const;
  // Records the folders' times after a count or a step of the spool's own.
  void noteFolders() const;
  // A step found a file gone that held_ records: count afresh.
  void forgetHeld() const;
  // An entry of "pending" or "sent" that a step of an operation may change.
  struct Spot {
    std::string_view state;
    std::string name;
  };
  struct Seen {
    bool present = false;
    std::int64_t size = 0;
    WallTime mod{};
  };
  Seen look(const Spot& spot) const;
  // Runs `step` and brings held_ up to date with what it did to `spots`,
  // also when it fails or a step hook throws. Nothing to do before the count.
  [[nodiscard]] Status tallied(std::vector<Spot> spots, const std::function<Status()>& step);
  // "pending" or "sent" when `dir` is one of them.
  std::optional<std::string_view> heldState(const std::string& dir) const;
  [[nodiscard]] Status stage(std::string_view uid, std::string_view envelope,
                             std::span<const std::byte> audio);
  [[nodiscard]] Status move(std::string_view from, std::string_view to, std::string_view uid);
  [[nodiscard]] Status moveTo(std::string_view from, const std::string& target_dir,
                              std::string_view uid);
  [[nodiscard]] Status renameCall(std::string_view from, const std::string& target_dir,
                                  std::string_view uid);
  [[nodiscard]] Status recover();
  [[nodiscard]] Status drop(const std::string& uid);
  [[nodiscard]] Status setAsideBeside(const std::string& uid);
  [[nodiscard]] Status finishMove(const std::string& from_dir, const std::string& to_dir,
                                  const std::string& name);
  void step() const {
    if (step_hook_) step_hook_();
  }

  std::string root_;
  std::int64_t max_bytes_;
  Logger* log_;
  const Clock* clock_;
  Settled settled_;
  std::string drop_dir_;
  std::function<void()> step_hook_;
  // A cache of the two folders, filled at the first need, hence mutable,
  // with the folders' modification times when it was last known right.
  mutable HeldCalls held_;
  mutable std::optional<WallTime> pending_time_;
  mutable std::optional<WallTime> sent_time_;
  // uid -> the archived envelopes of its recordings; built by one walk
  // at the first need, then kept by Confirm and PruneArchive, and corrected
  // where a look-up finds a file gone.
  mutable std::map<std::string, std::set<std::string>, std::less<>> archive_index_;
  mutable bool archive_indexed_ = false;
  mutable bool archive_stale_ = false;  // a look-up found an indexed file gone
  // When the last walk of the archive met folders it could not list: the
  // index is then walked again a minute on, and the site is told hourly.
  mutable std::optional<MonoTime> archive_partial_at_;
  mutable std::optional<MonoTime> archive_partial_told_;
  // Where the archive's cutoff stood at its last pruning, and when.
  std::optional<WallTime> archive_cutoff_;
  std::optional<MonoTime> archive_pruned_at_;
  // The last check that found the clock right.
  std::optional<MonoTime> clock_checked_;
  // When makeRoom last counted a full spool afresh.
  std::optional<MonoTime> measured_full_;
  std::chrono::seconds backfill_{};
  std::int64_t dropped_ = 0;
};

}  // namespace corvane::spool
