#include "agent/status_file.hpp"

#include "base/context_wait.hpp"
#include "base/files.hpp"
#include "base/json_write.hpp"
#include "spool/dir.hpp"

namespace corvane::agent {

void StartStatus(StatusModel& model, const spool::Spool& spool, const update::Updater* updater) {
  if (auto names = spool::ListNames(JoinPath(spool.root(), spool::kQuarantine))) {
    std::int64_t count = 0;
    std::string uid;
    for (const std::string& name : *names) count += spool::EnvelopeUID(name, uid) ? 1 : 0;
    model.SetAsideAtStart(count);
  }
  if (updater == nullptr) {
    model.SetUpdate(false, std::nullopt);
    return;
  }
  std::optional<UpdateTrial> trial;
  const std::string record = JoinPath(DirOf(updater->exe_path), update::kStateFileName);
  if (auto state = update::ReadStateFile(record)) {
    trial = UpdateTrial{.from = state->previous, .to = state->installed, .starts = state->boots};
  }
  model.SetUpdate(updater->Enabled().has_value(), std::move(trial));
}

StatusReporter::StatusReporter(StatusModel& model, const spool::Spool& spool,
                               std::int64_t max_bytes, Logger& log, Period tick, Period hourly,
                               const Clock& clock)
    : model_(model),
      spool_(spool),
      max_bytes_(max_bytes),
      log_(log),
      clock_(clock),
      tick_(tick),
      hourly_(hourly),
      path_(JoinPath(spool.root(), kStatusFileName)),
      next_hour_(clock.Monotonic() + hourly) {}

// A figure the spool cannot give keeps its last value: the report is
// informative, and the drain already says when the queue cannot be listed.
QueueReport StatusReporter::queue() {
  if (auto figures = spool_.Figures()) figures_ = *figures;
  return {.figures = figures_, .max_bytes = max_bytes_, .dropped = spool_.dropped()};
}

void StatusReporter::Tick() {
  const QueueReport figures = queue();
  boost::json::object report = model_.ToJson(figures, clock_.Now());
  // Compared without its time: a report that only got older is no change.
  boost::json::value updated = std::exchange(report["updatedAt"], nullptr);
  const bool changed = WriteJson(report, KeyOrder::kAsGiven) != last_written_;
  report["updatedAt"] = std::move(updated);
  if (changed || clock_.Monotonic() - last_write_ >= kStatusHeartbeat) write(std::move(report));
  if (clock_.Monotonic() >= next_hour_) {
    logHour(figures);
    next_hour_ = clock_.Monotonic() + hourly_;
  }
}

void StatusReporter::Write() { write(model_.ToJson(queue(), clock_.Now())); }

void StatusReporter::write(boost::json::object report) {
  const std::string text = WriteJson(report, KeyOrder::kAsGiven);
  report["updatedAt"] = nullptr;
  last_write_ = clock_.Monotonic();
  if (auto written = WriteFileDurably(path_, text); !written) {
    if (!warned_) log_.Warn("cannot write the status file", {{"err", written.error()}});
    warned_ = true;
    last_written_.clear();  // tried again at the next tick
    return;
  }
  warned_ = false;
  last_written_ = WriteJson(report, KeyOrder::kAsGiven);
}

void StatusReporter::logHour(const QueueReport& queue) {
  const HourCounts hour = model_.TakeHour();
  std::chrono::seconds oldest_age{0};
  if (queue.figures.oldest && *queue.figures.oldest < clock_.Now()) {
    oldest_age = std::chrono::floor<std::chrono::seconds>(clock_.Now() - *queue.figures.oldest);
  }
  log_.Info("status", {{"state", LinkStateName(model_.state())},
                       {"waiting", queue.figures.pending + queue.figures.sent},
                       {"oldestWaitingAge", oldest_age},
                       {"confirmedLastHour", hour.confirmed},
                       {"setAsideLastHour", hour.set_aside},
                       {"unreadable", model_.unreadable()}});
}

boost::asio::awaitable<void> ReportStatus(Context& ctx, StatusReporter& reporter) {
  const auto tick = reporter.tick();
  // No co_await in a loop's condition: g++ 12 miscompiles it.
  for (;;) {
    reporter.Tick();
    if (!co_await SleepOrStop(ctx, tick)) co_return;
  }
}

}  // namespace corvane::agent
