// Self-update as the agent runs it: the spool as the updater's queue, and the
// update watcher. Internal to the agent library.
#pragma once

#include "base/context.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "spool/spool.hpp"
#include "update/updater.hpp"

namespace corvane::agent {

// The spool's depth, read from the watcher's thread (Depth is safe there).
class SpoolQueue final : public update::Queue {
 public:
  explicit SpoolQueue(const spool::Spool& spool) : spool_(spool) {}
  Result<std::int64_t> Depth() const override { return spool_.Depth(); }

 private:
  const spool::Spool& spool_;
};

// The update watcher, run on a thread of its own: returns at once when there
// is no updater or self-update is off or unavailable; otherwise waits, runs
// an update cycle, and waits again until `ctx` is cancelled. A wait or a
// download ends as soon as `ctx` is cancelled.
void WatchForUpdates(Context& ctx, const config::Config& cfg, update::Updater* updater,
                     Logger& log);

}  // namespace corvane::agent
