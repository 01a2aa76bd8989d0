/*
 * Keeps an outline for each folder path and hands it back on a later walk if the folder's stamp is
 * unchanged. A walk runs from Begin to End. In between, Enter pushes a frame, Note and
 * MarkUnsettled act on the innermost one, and Leave pops it, then stores or forgets the folder
 * unless it was recalled.
 */
#include "agent/settled_folders.hpp"

#include <algorithm>
#include <utility>

namespace corvane::agent {

namespace {

// The later of the folder's two times, on the wall clock.
WallTime lastTouched(const DirStamp& stamp) {
  const std::chrono::nanoseconds ns(std::max(stamp.modified_ns, stamp.changed_ns));
  return WallTime(std::chrono::duration_cast<WallTime::duration>(ns));
}

}  // namespace

SettledFolders::SettledFolders(const Clock& clock, std::function<WalkStep()> on_sidecars)
    : clock_(clock), on_sidecars_(std::move(on_sidecars)) {}

void SettledFolders::Begin(bool reuse) {
  reuse_ = reuse;
  ++walk_;
  frames_.clear();
}

void SettledFolders::End(bool listed_everything) {
  frames_.clear();
  // An incomplete walk proves nothing about folders it did not meet, so they stay known.
  if (!listed_everything) return;
  std::erase_if(known_, [this](const auto& item) { return item.second.seen != walk_; });
}

const DirOutline* SettledFolders::Enter(const std::string& path, const DirStamp* stamp) {
  Frame& frame = frames_.emplace_back();
  frame.path = path;
  frame.stamped = stamp != nullptr;
  if (stamp != nullptr) frame.stamp = *stamp;
  frame.entered = clock_.Now();
  auto known = known_.find(path);
  if (known == known_.end()) return nullptr;
  // Same folder (not one put in its place), and no entry added, removed or
  // renamed in it since it was last listed with every sidecar settled.
  if (reuse_ && stamp != nullptr && known->second.stamp == *stamp) {
    frame.recalled = true;
    known->second.seen = walk_;
    // Points into known_; adding deeper folders leaves it valid, erasing this entry does not.
    return &known->second.outline;
  }
  known->second.seen = walk_;
  return nullptr;
}

WalkStep SettledFolders::PassOthers() { return on_sidecars_(); }

void SettledFolders::Note(const WalkEntry& entry, bool sidecar) {
  if (frames_.empty() || frames_.back().recalled) return;
  DirOutline& outline = frames_.back().outline;
  if (entry.IsDir()) {
    // An empty name stands for a run of sidecars: two sidecars, folder x, then a sidecar give "",
    // "x", "".
    outline.emplace_back(entry.name());
  } else if (sidecar && (outline.empty() || !outline.back().empty())) {
    outline.emplace_back();
  }
}

void SettledFolders::MarkUnsettled() {
  if (!frames_.empty()) frames_.back().settled = false;
}

void SettledFolders::Leave(bool whole) {
  if (frames_.empty()) return;
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  if (frame.recalled) return;
  // With a quiet period of 3 s, a folder touched at 10 s and entered at 13 s is not kept; entered
  // at 14 s, it is.
  const bool trusted = frame.stamped && whole && frame.settled &&
                       lastTouched(frame.stamp) < frame.entered - kFolderQuietPeriod;
  if (!trusted) {
    // An older outline left here could be recalled under an equal stamp, hiding what is unsettled.
    known_.erase(frame.path);
    return;
  }
  known_[frame.path] = Known{frame.stamp, std::move(frame.outline), walk_};
}

}  // namespace corvane::agent
