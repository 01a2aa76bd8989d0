// Self-update: finds the published release, proves it genuine, installs it in
// place of the running executable, and carries it through its probation
// (start counting, confirmation, rollback).
//
// Threads: Run, Check and Install run on the update watcher's thread (or the
// update command's); the start count runs once before the agent's tasks
// start; MarkHealthy runs on the agent's event-loop thread. The record and
// the executables beside the running one are changed only under the update
// lock, a lock file beside the executable ("update.lock") that every process
// of this installation takes (an update command, the service's watcher, a
// console run), so two installers, an install and a confirmation, or an
// install and a rollback never interleave.
//
// Crash safety: the executable's name never stands empty on POSIX systems
// (the running file is hard-linked to ".old" and the new one renamed over
// the name); on Windows, where a running image can be renamed but not
// replaced, the two moves run back to back and the next start under the
// lock puts ".old" back if a cut left the name empty. The record is written
// before the first move, so every state a crash leaves is either the new
// version on probation or the previous one with a record it clears.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "update/manifest.hpp"
#include "update/record.hpp"
#include "update/release.hpp"

namespace corvane::update {

// "self-update is off": wrapped by every refusal of Enabled.
extern const Sentinel ErrSelfUpdateOff;

// Where the number of unconfirmed calls comes from. Depth is called from the
// watcher's thread.
class Queue {
 public:
  virtual ~Queue() = default;
  [[nodiscard]] virtual Result<std::int64_t> Depth() const = 0;
};

// Called once a new executable is in place, with the reason. Must be safe to
// call from any thread.
using Restart = std::function<void(const std::string& reason)>;

// The published release's location and key when the caller gives none.
std::string DefaultBaseURL();
std::string DefaultPublicKey();

// How long a freshly installed version may run without completing a
// handshake: 30 minutes, or the whole seconds in CORVANE_PROBATION_SECONDS
// when that parses (tests shorten it). Long enough to ride out a dispatch
// restart or a short network outage (some ten dials at the back-off's pace),
// short enough that a release that cannot connect leaves a site dark for
// half an hour at most while its calls wait in the spool. A longer outage
// during probation rolls a good release back; the previous version's next
// check installs it again.
std::chrono::steady_clock::duration ProbationTime();

class Updater {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Finds the running executable (symbolic links resolved where possible);
  // an empty base URL or key becomes the build's default, and one trailing
  // "/" is dropped. `queue` may be null; it and `log` must outlive the
  // Updater. Error: "cannot find my own path: <cause>".
  [[nodiscard]] static Result<std::unique_ptr<Updater>> New(std::string version,
                                                            std::string base_url,
                                                            std::string public_key,
                                                            const Queue* queue, Restart restart,
                                                            Logger& log);

  // Nothing, when self-update can work; else an error wrapping
  // ErrSelfUpdateOff that says why.
  [[nodiscard]] Status Enabled() const;
  // The published release's manifest, signature checked, within 30 seconds.
  [[nodiscard]] Result<Manifest> Check(Context& ctx);
  // Downloads, proves, test-runs and swaps in the manifest's program file for
  // this platform, then writes the update record; within 10 minutes. ".new"
  // never outlives the call.
  [[nodiscard]] Status Install(Context& ctx, const Manifest& manifest);
  // One check-and-install cycle; reports through the log and `restart` only.
  void Run(Context& ctx);
  // An error naming the way back when `tag` is the version this site rolled
  // back (the executable kept as ".rejected"): it is not installed again
  // until that file is removed, or a later release is published.
  [[nodiscard]] Status NotRolledBackHere(std::string_view tag) const;

  // The wait before the first check (5 to 35 minutes) and between checks (21
  // to 27 hours), drawn afresh at each call.
  Duration FirstDelay();
  Duration Interval();

  // What counting a start found.
  enum class Start { kNotOnProbation, kCounted, kRollBackDue };
  // Counts this start of a freshly installed version and writes the count
  // before anything else of the start can fail; kRollBackDue from the
  // fourth start without a handshake on. Clears a record this version has
  // no part in.
  Start CountStart();
  // Takes back a start counted by CountStart that did not run (another
  // agent holds the spool). Refused starts are taken back a few times only
  // in one probation: past that they count, so that a version that is
  // always refused still reaches its rollback. True when taken back.
  bool TakeBackStart();
  // Puts the previous executable back when the record still calls for it,
  // and calls `restart`. True then: the caller must stop at once.
  bool RollBack();
  // CountStart, and RollBack when due.
  bool OnStart();
  // True when the record names the running version: it is on probation
  // until its first handshake.
  bool OnProbation() const;
  // The probation's time is up: when the record still names the running
  // version (no handshake confirmed it), puts the previous executable back
  // and calls `restart`. True then: the caller must stop.
  bool EndProbation();
  // Confirms the running version when the record names it: the previous
  // executable and the record are deleted. Does nothing once this process
  // has rolled its version back.
  void MarkHealthy();

  // The fields, in the order the rest of the system knows them. Tests change
  // them after New.
  std::string version;
  std::string base_url;
  std::string public_key;
  std::string exe_path;
  const Queue* queue = nullptr;
  Restart restart;
  Logger* log = nullptr;
  std::chrono::milliseconds http_timeout{600'000};
  const Clock* now = &Clock::System();
  // The fixed and the random part of FirstDelay and Interval.
  Duration first_delay_base = std::chrono::minutes(5);
  Duration first_delay_spread = std::chrono::minutes(30);
  Duration interval_base = std::chrono::hours(21);
  Duration interval_spread = std::chrono::hours(6);
  Duration check_timeout = std::chrono::seconds(30);
  Duration install_timeout = std::chrono::minutes(10);
  Duration run_timeout = std::chrono::seconds(30);
  // How long a freshly installed version may run without a handshake before
  // it is rolled back (ProbationTime).
  Duration probation = ProbationTime();
  // The version the program file at a path reports; unset, it runs the file
  // with "--version". Tests stand in for it.
  std::function<Result<std::string>(const std::string& path)> version_of;
  // Called after every file-system step of an install, a rollback and a
  // confirmation; tests stop there as a crash would.
  std::function<void(std::string_view step)> step_hook;

 private:
  Updater() = default;

  [[nodiscard]] Result<std::string> fetch(Context& ctx,
                                          std::chrono::steady_clock::time_point deadline,
                                          const std::string& url, std::size_t limit) const;
  [[nodiscard]] Status verifyRuns(Context& ctx, std::chrono::steady_clock::time_point deadline,
                                  const std::string& path, const std::string& want) const;
  [[nodiscard]] Status stageAndSwap(Context& ctx, std::chrono::steady_clock::time_point deadline,
                                    const Manifest& manifest, const std::string& bytes);
  [[nodiscard]] Status swapIn(const Manifest& manifest, const std::string& staged,
                              const std::string& previous);
  [[nodiscard]] Status swapOver(const Manifest& manifest, const std::string& staged,
                                const State& unconfirmed);
  std::optional<State> unconfirmedInPlace(const Result<std::string>& current) const;
  void removeStaleStaging() const;
  bool stagedLeftOver() const;
  std::vector<std::string> stagedFiles() const;
  Start countUnderLock(bool cut_short);
  bool queueIsShallow() const;
  // Why a rollback is due, for its first log line.
  enum class Overdue { kStarts, kTime };
  bool rollback(State state, Overdue why);
  [[nodiscard]] bool swapBack(const State& state);

  // The update lock, within this process and across processes. Where the
  // lock file cannot be had (a folder this user may not write) only the
  // part within this process is held and `error` says why.
  struct Lock {
    std::unique_lock<std::mutex> in_process;
    std::optional<FileLock> across;
    std::optional<Error> error;
  };
  Lock lockFiles();
  std::string lockPath() const;
  void repairSwap();
  Result<std::string> reportedVersion(const std::string& path) const;
  void step(std::string_view name) const {
    if (step_hook) step_hook(name);
  }
  Duration randomBelow(Duration spread);

  std::string statePath() const;
  std::optional<State> readState() const;
  [[nodiscard]] Status writeState(const State& state) const;
  void clearState() const;

  std::mutex record_mu_;  // the update lock's part within this process
  std::atomic<bool> rolled_back_ = false;
  std::mutex random_mu_;
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace corvane::update
