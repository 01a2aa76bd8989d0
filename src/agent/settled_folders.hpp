// Remembers the folders of the captures tree whose every sidecar was settled
// at the last look, so that the sweep need not list them again while they
// cannot have changed. See docs/performance.md for why that is safe and
// where it is not.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/walk.hpp"

namespace corvane::agent {

// A folder modified this recently is listed again at the next sweep: a file
// system that keeps coarse times may give a change made just after our
// listing the very time we saw.
inline constexpr std::chrono::seconds kFolderQuietPeriod{3};

class SettledFolders final : public DirMemo {
 public:
  // `on_sidecars` decides, where an outline stands for sidecars, whether the
  // walk stops there as it would have stopped at the first of them.
  SettledFolders(const Clock& clock, std::function<WalkStep()> on_sidecars);

  // Starts a walk. With `reuse` false every folder is listed (and
  // remembered afresh).
  void Begin(bool reuse);
  // The walk met an entry of the folder it is in: builds that folder's
  // outline.
  void Note(const WalkEntry& entry, bool sidecar);
  // The folder the walk is in holds something left unsettled.
  void MarkUnsettled();
  // Ends a walk. After a walk that listed every folder, folders it did not
  // meet are forgotten.
  void End(bool listed_everything);

  std::size_t size() const { return known_.size(); }

  const DirOutline* Enter(const std::string& path, const DirStamp* stamp) override;
  WalkStep PassOthers() override;
  void Leave(bool whole) override;

 private:
  struct Known {
    DirStamp stamp;
    DirOutline outline;
    std::uint64_t seen = 0;  // the walk that last met it
  };
  struct Frame {
    std::string path;
    DirStamp stamp;
    bool stamped = false;
    bool recalled = false;
    bool settled = true;
    WallTime entered;
    DirOutline outline;
  };

  const Clock& clock_;
  std::function<WalkStep()> on_sidecars_;
  bool reuse_ = false;
  std::uint64_t walk_ = 0;
  std::unordered_map<std::string, Known> known_;
  std::vector<Frame> frames_;
};

}  // namespace corvane::agent
