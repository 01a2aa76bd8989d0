// The settled ledger: which captures the sweep has already dealt with. A
// capture is settled when its sidecar was modified before the watermark or
// when it is among the recent marks. The watermark trails the newest mark by
// two hours, so memory and file stay bounded, but it only moves when the
// sweep vouches that nothing older is still waiting (Advance): every capture
// older than the watermark has been settled. Used by the agent's thread only.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace corvane::spool {

inline constexpr std::chrono::hours kRecentWindow{2};
inline constexpr std::chrono::seconds kFlushInterval{30};
// A capture dated further ahead than this (a recorder clock set wrong, a
// copied file) is settled by its key alone and never moves the watermark.
inline constexpr std::chrono::minutes kFutureAllowance{5};

// kIfDue honours the 30-second throttle; kForce writes whatever is unwritten.
enum class Flush { kIfDue, kForce };

// What a watermark pulled back had settled that the clock as it now stands
// cannot date a new capture in: from `low` (now plus the allowance) up to
// `high` (where the watermark was).
struct ClockBand {
  WallTime low;
  WallTime high;
};

class Settled {
 public:
  // Loads "settled.json" from `dir`. A missing, unreadable or malformed file
  // starts over with the watermark one backfill window before now. Never
  // fails; why a file that is there could not be used is kept in
  // load_problem() for the owner to report. `clock` must outlive the ledger.
  static Settled Load(const std::string& dir, std::chrono::seconds backfill, const Clock& clock);
  // Moved, never copied: the time index refers to the keys' own storage.
  Settled(Settled&&) = default;
  Settled& operator=(Settled&&) = default;
  Settled(const Settled&) = delete;
  Settled& operator=(const Settled&) = delete;

  // True when `modified` is earlier than the watermark or `key` was marked
  // with `modified` (to the nanosecond in this run, to the second for a
  // mark read from the file). Keys are compared as exact byte
  // strings; the file stores a byte that is not part of UTF-8, and "%", as
  // "%XX".
  bool Has(std::string_view key, WallTime modified) const;
  // True when only the watermark settles the capture: `modified` is earlier
  // than it and `key` was not marked recently with that time.
  bool ByWatermarkAlone(std::string_view key, WallTime modified) const;
  // Records the capture; a key already recent with another time now names
  // the capture of this one. Never moves the watermark.
  void Mark(std::string_view key, WallTime modified);
  // Moves the watermark up to two hours behind the newest mark that is not
  // dated in the future, but never past `hold`, the oldest capture that the
  // caller knows is still unsettled (WallTime::max() when there is none), and
  // never back. The watermark keeps whole seconds, as the file does. Only a
  // caller that has just looked at every capture may call this.
  void Advance(WallTime hold);
  // A watermark later than now can only come from a clock that was wrong
  // when it moved: every new capture would count as settled.
  // Pulls it back to `back` before now (as far back as captures written
  // while the clock was wrong, and not swept since, can be dated) and
  // returns the band it settled that no capture written from now on can be
  // dated in. The caller marks the captures it finds there, so that they
  // stay settled by name; the recent marks and the spool's own record of the
  // calls it holds keep the rest of what was sent from going twice.
  std::optional<ClockBand> PullBackIfAhead(std::chrono::seconds back);
  // The capture under `key` could not be settled: when that was first seen,
  // now when this is the first time. Kept with the ledger, so a restart
  // neither resets nor loses it; a first time further ahead than the
  // allowance (a clock set back since) starts again at now. Mark ends it.
  WallTime HoldSince(std::string_view key);
  // True while the capture under `key` is held unsettled.
  bool Held(std::string_view key) const;
  // Forgets every hold not asked about since the last call: the caller has
  // just looked at every capture, so those were settled, removed or passed
  // by the watermark.
  void ForgetUntouchedHolds();
  // Writes the ledger durably to `dir` when something is unwritten and, unless
  // kForce, at least 30 seconds have passed since the last write or the load
  // (measured on the monotonic clock, so a clock set back delays nothing), or
  // the last write failed.
  // Errors: the durable write's; the ledger then stays unwritten.
  [[nodiscard]] Status Write(const std::string& dir, Flush mode);

  // How far the archive's pruning may reach when that is not where the clock
  // says (a clock run ahead faster than time passed, or set back); kept with
  // the ledger so that a restart does not trust the clock it doubted.
  // nullopt: where the clock says.
  std::optional<WallTime> archive_cutoff() const { return archive_cutoff_; }
  void set_archive_cutoff(std::optional<WallTime> cutoff);

  WallTime watermark() const { return watermark_; }
  const std::map<std::string, WallTime, std::less<>>& recent() const { return recent_; }
  const std::map<std::string, WallTime, std::less<>>& holds() const { return holds_; }
  bool dirty() const { return dirty_; }
  // Set when "settled.json" existed but could not be read or decoded: the
  // read failure, or "not a settled record".
  const std::optional<Error>& load_problem() const { return load_problem_; }

 private:
  explicit Settled(const Clock& clock) : clock_(&clock) {}
  bool parse(std::string_view text);

  bool markedAt(std::string_view stored_key, WallTime modified) const;
  // Rebuilds by_time_ from recent_ (after a load).
  void indexByTime();

  const Clock* clock_;
  std::chrono::seconds backfill_{};
  WallTime watermark_{};
  std::map<std::string, WallTime, std::less<>> recent_;
  std::map<std::string, WallTime, std::less<>> holds_;
  std::optional<WallTime> archive_cutoff_;
  std::set<std::string, std::less<>> touched_;  // holds asked about since the last forget
  // recent_ again, ordered by time (the keys are views of recent_'s own), so
  // that finding the newest mark and trimming below the watermark cost a
  // look-up per mark rather than a pass over the window.
  std::set<std::pair<WallTime, std::string_view>> by_time_;
  bool dirty_ = false;
  bool write_failed_ = false;
  MonoTime flushed_{};
  std::optional<Error> load_problem_;
};

}  // namespace corvane::spool
