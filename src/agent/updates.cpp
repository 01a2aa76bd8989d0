/*
 * Puts three checks in front of the self-update loop, then alternates waits and update cycles on
 * the calling thread.
 */
#include "agent/updates.hpp"

namespace corvane::agent {

void WatchForUpdates(Context& ctx, const config::Config& cfg, update::Updater* updater,
                     Logger& log) {
  if (updater == nullptr) return;
  if (!cfg.UpdatesEnabled()) {
    log.Info("self-update is switched off for this site");
    return;
  }
  if (auto enabled = updater->Enabled(); !enabled) {
    log.Info("self-update is not available", {{"reason", enabled.error()}});
    return;
  }
  // FirstDelay sets only the first wait; Interval is asked again after each Run.
  for (auto wait = updater->FirstDelay(); ctx.SleepFor(wait); wait = updater->Interval()) {
    updater->Run(ctx);
  }
}

}  // namespace corvane::agent
