// Deletes captures (a sidecar and its audio) from the recorder's directory:
// in mode "processed" once the dispatch service has confirmed the call, in
// mode "age" once the sidecar is older than a set age, never while the spool
// still holds the call. Runs on the agent's thread; a Pruner keeps no state
// between runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/walk.hpp"

namespace corvane::prune {

inline constexpr std::string_view kModeNever = "never";
inline constexpr std::string_view kModeProcessed = "processed";
inline constexpr std::string_view kModeAge = "age";

// The questions the pruner asks of the spool. Calls are named by file-safe
// call UIDs, the names the spool keeps them under.
class SpoolView {
 public:
  virtual ~SpoolView() = default;
  // Calls whose files are in the archive: confirmed by the dispatch service.
  [[nodiscard]] virtual Result<std::set<std::string>> Confirmed() const = 0;
  // The recordings the archive holds under `uid`, each as its audio's
  // "<byteLength>/<sha256>" (lowercase hex). Two recordings can share a UID,
  // so a confirmed UID alone does not say that a capture was confirmed.
  virtual std::vector<std::string> ArchivedAudio(const std::string& uid) const = 0;
  // Calls still waiting to be sent or confirmed ("pending" and "sent").
  [[nodiscard]] virtual Result<std::set<std::string>> Holding() const = 0;
  // Whether the sweep has dealt with the capture. One it has not may be
  // another recording under a confirmed call's UID (same talkgroup and start
  // second), still to be sent.
  virtual bool Settled(const std::string& sidecar_path, WallTime modified) const = 0;
};

// The counters of one run.
struct Stats {
  std::int64_t scanned = 0;          // sidecars looked at
  std::int64_t deleted = 0;          // captures deleted completely
  std::int64_t never_confirmed = 0;  // deleted captures the archive did not hold
  std::int64_t errors = 0;           // captures whose deletion failed
  std::int64_t freed_bytes = 0;      // sizes of the completely deleted captures' files

  bool operator==(const Stats&) const = default;
};

struct PrunerSettings {
  std::string captures_dir;
  std::string mode;  // kModeNever (or empty), kModeProcessed or kModeAge
  std::chrono::system_clock::duration max_age{};  // "age" only
  std::string source_id;                          // the recorder name in every call UID
};

class Pruner {
 public:
  // `spool`, `log` and `clock` must outlive the Pruner.
  Pruner(PrunerSettings settings, const SpoolView& spool, Logger& log,
         const Clock& clock = Clock::System());

  // One pass over the captures directory. In mode "never" (or empty) reads
  // nothing, the spool included, and returns zero counters. A capture that
  // cannot be deleted is logged ("could not prune a capture") and counted in
  // `errors`; the run goes on. Errors, with nothing deleted:
  // "reading the spool: <cause>", "reading the archive: <cause>", or the
  // walk's "open <dir>: ..." when the captures directory exists but cannot
  // be listed. A missing captures directory is no error.
  [[nodiscard]] Result<Stats> Run() const;

  struct Decision {
    bool keep = true;
    bool never_confirmed = false;  // meaningful only when !keep
  };
  // Whether the capture of the sidecar at `path` (metadata `info`) goes:
  // held calls always stay; "processed" deletes captures whose own recording
  // the archive holds, whatever their age; "age" deletes sidecars modified
  // at or before `cutoff`, unreadable ones included.
  Decision decide(const std::string& path, const FileInfo& info, WallTime cutoff,
                  const std::set<std::string>& held, const std::set<std::string>& confirmed) const;
  // The file-safe UID of the sidecar's call; the sidecar's read error.
  [[nodiscard]] Result<std::string> uidOf(const std::string& path) const;
  // Whether the archive holds the recording of the capture whose sidecar is
  // at `path`: its audio's size and SHA-256 are those of an archived
  // envelope under `uid`. The audio is read and hashed only when its size
  // matches one. A missing or unreadable audio is not held.
  bool archiveHolds(const std::string& path, const std::string& uid) const;
  // Deletes the audio (stem + ".wav") and then the sidecar, passing over a
  // missing file. Returns the bytes freed; on failure the failure of the
  // file that could not be looked up or deleted, and what was deleted before
  // it stays deleted.
  [[nodiscard]] static Result<std::int64_t> remove(const std::string& path);

 private:
  PrunerSettings settings_;
  const SpoolView& spool_;
  Logger& log_;
  const Clock& clock_;
};

// The agent's log lines for one run of `Run`: a warning when it failed; when
// anything was deleted or failed, "pruned captures" with its counters; and a
// warning when captures that were never confirmed were deleted. `mode` is the
// configured mode, for that warning.
void LogRun(Logger& log, const Result<Stats>& run, std::string_view mode);

}  // namespace corvane::prune
