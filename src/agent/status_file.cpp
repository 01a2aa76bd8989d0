#include "agent/status_file.hpp"

#include <fmt/format.h>

#include <set>

#include "base/context_wait.hpp"
#include "base/files.hpp"
#include "base/files_unsynced.hpp"
#include "base/json_write.hpp"
#include "capture/utc_time.hpp"
#include "spool/dir.hpp"

namespace corvane::agent {

namespace {

constexpr std::string_view kRecordSuffix = ".error.json";

// A call set aside leaves its envelope, its audio and the record of why, or
// fewer of them when it was damaged: each call counts once, by its name.
void countSetAside(StatusModel& model, const spool::Spool& spool) {
  auto names = spool::ListNames(JoinPath(spool.root(), spool::kQuarantine));
  if (!names) return;
  std::set<std::string, std::less<>> calls;
  std::string uid;
  for (const std::string& name : *names) {
    if (name.ends_with(kRecordSuffix)) {
      calls.insert(name.substr(0, name.size() - kRecordSuffix.size()));
    } else if (spool::EnvelopeUID(name, uid)) {
      calls.insert(uid);
    }
  }
  model.SetAsideAtStart(static_cast<std::int64_t>(calls.size()));
}

// Today's calls were confirmed into today's archive folder; its time moved
// with each one that came in. Only that one folder is listed.
void countConfirmedToday(StatusModel& model, const spool::Spool& spool) {
  const WallTime now = model.started();
  const capture::UTCDate date = capture::DateOf(now);
  const std::string day = JoinPath(
      spool.root(),
      fmt::format("{}/{:04}/{:02}/{:02}", spool::kArchive, date.year, date.month, date.day));
  auto names = spool::ListNames(day);
  if (!names) return;
  std::int64_t count = 0;
  std::string uid;
  for (const std::string& name : *names) count += spool::EnvelopeUID(name, uid) ? 1 : 0;
  auto info = StatPath(day);
  if (count == 0 || !info) return;
  model.ConfirmedAtStart(count, std::min(info->modified, now));
}

// What changes at every tick without anything having happened: the report
// is compared without these.
std::string withoutTimes(boost::json::object report) {
  report["updatedAt"] = nullptr;
  if (auto* captures = report["captures"].if_object()) (*captures)["lastSweepAt"] = nullptr;
  return WriteJson(report, KeyOrder::kAsGiven);
}

}  // namespace

void StartStatus(StatusModel& model, const spool::Spool& spool, const update::Updater* updater) {
  countSetAside(model, spool);
  countConfirmedToday(model, spool);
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
  // A report that only got older is no change; the heartbeat brings its
  // times up to date.
  const bool changed = withoutTimes(report) != last_written_;
  if (changed || clock_.Monotonic() - last_write_ >= kStatusHeartbeat) write(std::move(report));
  if (clock_.Monotonic() >= next_hour_) {
    logHour(figures);
    next_hour_ = clock_.Monotonic() + hourly_;
  }
}

void StatusReporter::Write() { write(model_.ToJson(queue(), clock_.Now())); }

void StatusReporter::write(boost::json::object report) {
  const std::string text = WriteJson(report, KeyOrder::kAsGiven);
  last_write_ = clock_.Monotonic();
  // Rewritten whole every half minute and read by people: a power cut may
  // cost the last report, and the next one replaces it, so it is not worth
  // a flush to disk each time.
  if (auto written = ReplaceFileUnsynced(path_, text); !written) {
    if (!warned_) log_.Warn("cannot write the status file", {{"err", written.error()}});
    warned_ = true;
    last_written_.clear();  // tried again at the next tick
    return;
  }
  warned_ = false;
  last_written_ = withoutTimes(std::move(report));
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
