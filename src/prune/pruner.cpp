/*
 * Goes through the captures directory once and deletes the captures that decide lets go. Run reads
 * the held and confirmed sets and works out the cutoff before the walk, so the sidecars of one
 * pass are judged against the same sets and cutoff. decide tries the cheaper tests first and
 * leaves archiveHolds, which may hash the audio, to the end. A failed deletion is counted and the
 * walk goes on; LogRun turns the finished run into log lines.
 */
#include "prune/pruner.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "capture/sidecar.hpp"

namespace corvane::prune {

namespace {

constexpr std::string_view kSidecarExt = ".json";
constexpr std::string_view kAudioExt = ".wav";

// The audio of the capture whose sidecar is at `path`.
std::string audioOf(const std::string& path) {
  // The sidecar "x/call.json" gives "x/call.wav"; a path without the extension just has ".wav"
  // added.
  std::string audio = path;
  if (audio.ends_with(kSidecarExt)) audio.resize(audio.size() - kSidecarExt.size());
  return audio += kAudioExt;
}

// Deletes one file; 0 bytes when it is already gone.
Result<std::int64_t> removeFile(const std::string& path) {
  auto info = StatPath(path, Links::kNoFollow);
  if (!info) {
    if (IsNotExist(info.error())) return 0;
    return Fail(info.error());
  }
  if (auto removed = RemoveFile(path); !removed) {
    // The file can vanish between the lookup and the removal, so not-found counts as 0 bytes here
    // too.
    if (IsNotExist(removed.error())) return 0;
    return Fail(removed.error());
  }
  return info->size;
}

}  // namespace

Pruner::Pruner(PrunerSettings settings, const SpoolView& spool, Logger& log, const Clock& clock)
    : settings_(std::move(settings)), spool_(spool), log_(log), clock_(clock) {}

Result<Stats> Pruner::Run() const {
  if (settings_.mode.empty() || settings_.mode == kModeNever) return Stats{};
  // Held calls are read before confirmed ones. A call confirmed between the two reads then shows
  // up in both sets, and held wins in decide. In the opposite order it could show up in neither,
  // and mode "age" would count it as never confirmed.
  auto held = spool_.Holding();
  if (!held) return Fail(Wrap(held.error(), "reading the spool"));
  auto confirmed = spool_.Confirmed();
  if (!confirmed) return Fail(Wrap(confirmed.error(), "reading the archive"));
  const WallTime cutoff = AgeCutoff(clock_.Now(), settings_.max_age);

  Stats stats;
  auto walked = Walk(settings_.captures_dir, [&](const WalkEntry& entry) {
    // Audio without a sidecar is passed over here, so it stays whatever its age.
    if (entry.IsDir() || !entry.name().ends_with(kSidecarExt)) return WalkStep::kContinue;
    auto info = entry.Info();
    if (!info) return WalkStep::kContinue;
    ++stats.scanned;
    const Decision decision = decide(entry.path(), *info, cutoff, *held, *confirmed);
    if (decision.keep) return WalkStep::kContinue;
    auto freed = remove(entry.path());
    if (!freed) {
      log_.Warn("could not prune a capture", {{"path", entry.name()}, {"err", freed.error()}});
      ++stats.errors;
      return WalkStep::kContinue;
    }
    ++stats.deleted;
    stats.freed_bytes += *freed;
    if (decision.never_confirmed) ++stats.never_confirmed;
    return WalkStep::kContinue;
  });
  if (!walked) return Fail(walked.error());
  return stats;
}

Pruner::Decision Pruner::decide(const std::string& path, const FileInfo& info, WallTime cutoff,
                                const std::set<std::string>& held,
                                const std::set<std::string>& confirmed) const {
  if (settings_.mode == kModeProcessed) {
    auto uid = uidOf(path);
    // An unreadable sidecar gives no UID to look up, so this mode keeps it, unlike "age" below.
    if (!uid || held.contains(*uid) || !confirmed.contains(*uid)) return {.keep = true};
    if (!spool_.Settled(path, info.modified)) return {.keep = true};
    // Last, as it reads the audio: another recording under the UID may be
    // the one confirmed, and this capture then the site's only copy.
    return {.keep = !archiveHolds(path, *uid)};
  }
  if (settings_.mode == kModeAge) {
    if (info.modified > cutoff) return {.keep = true};
    auto uid = uidOf(path);
    // An old sidecar nobody can read names no call the spool could hold.
    if (!uid) return {.keep = false, .never_confirmed = true};
    if (held.contains(*uid)) return {.keep = true};
    return {.keep = false,
            .never_confirmed = !confirmed.contains(*uid) || !archiveHolds(path, *uid)};
  }
  // An unknown mode deletes nothing.
  return {.keep = true};
}

bool Pruner::archiveHolds(const std::string& path, const std::string& uid) const {
  const std::vector<std::string> archived = spool_.ArchivedAudio(uid);
  if (archived.empty()) return false;
  const std::string audio_path = audioOf(path);
  auto info = StatPath(audio_path, Links::kNoFollow);
  if (!info || info->is_dir) return false;
  // The slash ends the number: an audio of 100 bytes must not match an entry that starts with
  // "1000/".
  const std::string size_prefix = std::to_string(info->size) + "/";
  if (std::ranges::none_of(archived,
                           [&](const std::string& a) { return a.starts_with(size_prefix); })) {
    return false;
  }
  auto audio = ReadFile(audio_path);
  if (!audio) return false;
  auto sha = Sha256Hex(std::as_bytes(std::span(audio->data(), audio->size())));
  if (!sha) return false;
  // Takes the size of the bytes just hashed, not the one looked up earlier, as the file may have
  // changed in between.
  return std::ranges::find(archived, std::to_string(audio->size()) + "/" + *sha) != archived.end();
}

Result<std::string> Pruner::uidOf(const std::string& path) const {
  auto sidecar = capture::ReadSidecar(path);
  if (!sidecar) return Fail(sidecar.error());
  return capture::SafeUID(capture::CallUID(settings_.source_id, *sidecar));
}

Result<std::int64_t> Pruner::remove(const std::string& path) {
  const std::string audio = audioOf(path);
  std::int64_t freed = 0;
  // The audio goes first. If that fails, the sidecar is still there and the next run finds the
  // capture again; with the sidecar gone first, the walk would never come back to the audio.
  // as_const gives both pointers the same type for the list.
  for (const std::string* file : {&std::as_const(audio), &path}) {
    auto removed = removeFile(*file);
    if (!removed) return Fail(removed.error());
    freed += *removed;
  }
  return freed;
}

void LogRun(Logger& log, const Result<Stats>& run, std::string_view mode) {
  if (!run) {
    log.Warn("capture pruning could not run", {{"err", run.error()}});
    return;
  }
  const Stats& s = *run;
  if (s.deleted == 0 && s.errors == 0) return;
  log.Info("pruned captures", {{"deleted", s.deleted},
                               {"freedMB", s.freed_bytes / (1024 * 1024)},
                               {"neverConfirmed", s.never_confirmed},
                               {"errors", s.errors},
                               {"scanned", s.scanned}});
  if (s.never_confirmed > 0) {
    log.Warn("deleted captures that were never confirmed -- these transmissions are gone",
             {{"count", s.never_confirmed}, {"mode", mode}});
  }
}

}  // namespace corvane::prune
