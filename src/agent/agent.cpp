#include "agent/agent.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <thread>

#include "agent/start.hpp"
#include "agent/status_file.hpp"
#include "agent/updates.hpp"
#include "base/context_wait.hpp"
#include "base/process_id.hpp"
#include "base/version.hpp"

namespace corvane::agent {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

// The pruner asks the spool which calls it still holds or has archived, and
// with what audio, and the settled ledger whether the sweep has dealt with a
// capture.
class SpoolAdapter final : public prune::SpoolView {
 public:
  explicit SpoolAdapter(spool::Spool& spool) : spool_(spool) {}
  Result<std::set<std::string>> Confirmed() const override { return spool_.Confirmed(); }
  Result<std::set<std::string>> Holding() const override { return spool_.Holding(); }
  std::vector<std::string> ArchivedAudio(const std::string& uid) const override {
    return spool_.ArchivedAudio(uid);
  }
  bool Settled(const std::string& sidecar_path, WallTime modified) const override {
    return spool_.Has(sidecar_path, modified);
  }

 private:
  spool::Spool& spool_;
};

prune::PrunerSettings PrunerSettingsOf(const config::Config& cfg) {
  using Days = std::chrono::days;
  using Age = std::chrono::system_clock::duration;
  // Beyond what the clock's unit can hold, a retention means "keep all".
  const std::int64_t max_days = std::chrono::floor<Days>(Age::max()).count();
  return {
      .captures_dir = cfg.captures_dir,
      .mode = cfg.prune_captures,
      .max_age = Days(std::min(cfg.prune_after_days, max_days)),
      .source_id = cfg.source_id,
  };
}

// A spool lock file removed by hand (a "stale lock" cleared by reflex) leaves
// this agent's lock on a file nobody else can reach, and a second agent
// could lock a new one and send every call again. Looked at every tick: the
// file is made and locked again while nobody else has; when another process
// got there first, this agent stops, so that only one sends.
asio::awaitable<void> GuardSpoolLock(Context& ctx, FileLock& lock, const std::string& spool_dir,
                                     Logger& log, std::chrono::steady_clock::duration tick,
                                     bool& lost) {
  for (;;) {
    if (!co_await SleepOrStop(ctx, tick)) co_return;
    if (lock.StillNamed()) continue;
    auto again = LockSpool(spool_dir);
    if (!again) {
      log.Error(
          "the spool's lock file was removed and another process now holds the spool; this agent "
          "stops so that no call is sent twice",
          {{"err", again.error()}});
      lost = true;
      ctx.Cancel();
      co_return;
    }
    lock = std::move(*again);
    log.Warn(
        "the spool's lock file was removed while the agent ran; it is made again -- never remove "
        "it: the system releases it when the agent ends",
        {{"path", JoinPath(spool_dir, kSpoolLockName)}});
  }
}

std::string exceptionText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

Agent::Agent(const config::Config& cfg, spool::Spool& spool, Logger& log, const Timing& timing)
    : cfg_(cfg),
      spool_(spool),
      log_(log),
      timing_(timing),
      spool_view_(std::make_unique<SpoolAdapter>(spool)),
      pruner_(PrunerSettingsOf(cfg), *spool_view_, log),
      sweeper_(
          SweepSettings{
              .captures_dir = cfg.captures_dir,
              .source_id = cfg.source_id,
              .min_duration_ms = cfg.min_duration_ms,
              .quiet_period =
                  std::chrono::duration_cast<std::chrono::milliseconds>(timing.audio_quiet),
          },
          spool, log),
      status_(std::string(Version()), CurrentProcessID()) {}

asio::awaitable<void> Agent::Run(Context& ctx) {
  const auto backoff_cap = std::chrono::duration_cast<Steady::duration>(cfg_.reconnect_max);
  Steady::duration delay = timing_.backoff_start;        // after failed dials
  Steady::duration short_delay = timing_.backoff_start;  // after short connections
  for (;;) {
    if (ctx.Cancelled()) {
      log_.Info("shutting down");
      co_return;
    }
    // A named variable, not a temporary in the co_await expression: g++ 12
    // destroys such temporaries twice.
    stream::DialOptions options{
        .url = cfg_.destination_url,
        .dispatch_center_id = cfg_.dispatch_center_id,
        .source_id = cfg_.source_id,
        .version = std::string(Version()),
        .send_stall_timeout = timing_.send_stall,
    };
    auto client = co_await stream::Dial(std::move(options), log_);
    if (!client) {
      const bool refused = Is(client.error(), stream::ErrRefused);
      log_.Warn(refused ? "refused -- check the API key" : "reconnecting",
                {{"err", client.error()}, {"retryIn", delay}});
      const auto next_attempt = std::chrono::system_clock::now() + delay;
      if (refused) {
        status_.Refused(client.error().text(), next_attempt);
      } else {
        status_.Dialling(client.error().text(), next_attempt);
      }
      if (!co_await SleepOrStop(ctx, delay)) co_return;
      delay = std::min(delay * 2, backoff_cap);
      continue;
    }
    const stream::Ready& ready = (*client)->ready();
    log_.Info("connected", {{"site", ready.dispatch_center_name},
                            {"agencies", ready.agency_count},
                            {"protocol", ready.protocol_version}});
    status_.Connected(ready.dispatch_center_name);
    if (on_handshake_) on_handshake_();
    const auto connected_at = Steady::now();
    co_await ServeConnection(ctx, **client);
    (void)co_await (*client)->Close();
    status_.Dialling("the connection ended", std::chrono::system_clock::now());
    client->reset();
    if (auto reclaimed = spool_.ReclaimSent(); !reclaimed) {
      log_.Error("could not reclaim unconfirmed calls", {{"err", reclaimed.error()}});
    }
    // Any connection that passed the handshake starts the dial back-off
    // afresh; short ones are paced on a schedule of their own.
    delay = timing_.backoff_start;
    if (Steady::now() - connected_at >= timing_.short_connection || ctx.Cancelled()) {
      short_delay = timing_.backoff_start;
      continue;
    }
    // The service took the handshake and dropped the connection at once:
    // wait before redialling, doubling while it keeps doing so, so that such
    // a service is not hammered.
    log_.Warn("connection ended right after the handshake", {{"retryIn", short_delay}});
    if (!co_await SleepOrStop(ctx, short_delay)) co_return;
    short_delay = std::min(short_delay * 2, backoff_cap);
  }
}

int Serve(Context& parent, const config::Config& cfg, Logger& log, const Timing& timing,
          StartCount* start) {
  // One agent per spool, held until the process ends; a second one stops
  // here, before it touches anything in the spool.
  auto spool_lock = LockSpool(cfg.spool_dir);
  if (!spool_lock) {
    if (!Is(spool_lock.error(), ErrLockHeld)) {
      log.Error("cannot open the spool", {{"err", spool_lock.error()}});
      return start ? start->Failed(kExitUnusable) : kExitUnusable;
    }
    // Not a start of this version when another running process holds the
    // spool; a lock this very process holds, or one no live process is
    // known to hold, tells against this build, and the start counts.
    const bool taken_back = start && Is(spool_lock.error(), ErrSpoolInUse) && start->Refused();
    log.Error("the spool is locked by another process", {{"err", spool_lock.error()}});
    WriteToStandardError(spool_lock.error().text() + "\n");
    return start && !taken_back ? start->Failed(kExitUnusable) : kExitUnusable;
  }
  // A rollback puts the previous executable back: it must run, not this
  // one, and this one leaves the spool untouched.
  if (start && start->RolledBack()) return 75;
  // Clamped before it becomes seconds, which a huge number of hours overflows.
  const std::chrono::hours backfill(
      std::clamp<std::int64_t>(cfg.backfill_hours, 0, spool::kBackfillLimit.count()));
  auto spool = spool::Spool::New(cfg.spool_dir, cfg.max_spool_bytes, backfill, log);
  if (!spool) {
    log.Error("cannot open the spool", {{"err", spool.error()}});
    return kExitUnusable;
  }
  Context ctx(parent);
  std::atomic<bool> restart_asked = false;
  auto restart = [&](const std::string& reason) {
    restart_asked = true;
    log.Info("stopping so the service manager can start the new binary", {{"reason", reason}});
    ctx.Cancel();
  };
  SpoolQueue queue(**spool);
  std::unique_ptr<update::Updater> updater;
  auto made =
      update::Updater::New(std::string(Version()), cfg.update_base_url, "", &queue, restart, log);
  if (made) {
    updater = std::move(*made);
  } else {
    log.Warn("self-update is unavailable", {{"err", made.error()}});
  }
  Agent agent(cfg, **spool, log, timing);
  StartStatus(agent.status(), **spool, updater.get());
  if (updater) {
    agent.OnHandshake([&updater, &agent] {
      updater->MarkHealthy();
      agent.status().UpdateConfirmed();
    });
  }
  log.Info("starting",
           {{"version", Version()}, {"recorder", cfg.source_id}, {"captures", cfg.captures_dir}});
  agent.CheckClock();
  if (cfg.prune_captures != config::kPruneNever) {
    log.Info("capture pruning is on",
             {{"mode", cfg.prune_captures}, {"afterDays", cfg.prune_after_days}});
    agent.Prune();
  }
  // Downloads and test runs happen on the watcher's own thread, never on the
  // event loop's.
  std::thread watcher([&] { WatchForUpdates(ctx, cfg, updater.get(), log); });
  // A version on probation that keeps running without ever connecting would
  // never be counted again: its time bound rolls it back. Off the event
  // loop, since a rollback runs the previous executable to prove it.
  std::thread probation;
  if (updater && updater->OnProbation()) {
    probation = std::thread([&] {
      if (ctx.SleepFor(updater->probation)) (void)updater->EndProbation();
    });
  }

  asio::io_context io;
  StatusReporter status(agent.status(), **spool, cfg.max_spool_bytes, log, timing.work_tick,
                        timing.status_line);
  status.NextLineIn(timing.first_status_line);
  // The other tasks end with the agent's loop; an agent loop ended by an
  // error must not leave them running on with nothing being sent.
  bool run_failed = false;
  asio::co_spawn(io, agent.Run(ctx), [&](std::exception_ptr thrown) {
    if (thrown) {
      run_failed = true;
      log.Error("the agent stopped on an unexpected error", {{"err", exceptionText(thrown)}});
    }
    io.stop();
  });
  asio::co_spawn(io, ReportStatus(ctx, status), asio::detached);
  asio::co_spawn(io, agent.WatchClock(ctx), asio::detached);
  bool lock_lost = false;
  asio::co_spawn(io,
                 GuardSpoolLock(ctx, *spool_lock, cfg.spool_dir, log, timing.work_tick, lock_lost),
                 asio::detached);
  io.run();
  agent.status().Stopped();
  status.Write();

  if (auto flushed = (*spool)->FlushSettled(spool::Flush::kForce); !flushed) {
    log.Error("could not persist the settled record", {{"err", flushed.error()}});
  }
  ctx.Cancel();
  // Cancelled, the watcher ends its wait or download at once; an install
  // already swapping files finishes first.
  watcher.join();
  if (probation.joinable()) probation.join();
  if (lock_lost) return kExitUnusable;
  if (run_failed) return 1;
  return restart_asked ? 75 : 0;
}

}  // namespace corvane::agent
