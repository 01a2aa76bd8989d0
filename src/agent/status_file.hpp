// The agent's status surface: "status.json" in the spool folder, rewritten
// when anything in it changed, and an hourly INFO "status" line. The agent
// itself never reads the file back. Runs on the agent's event-loop thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "agent/status.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "spool/spool.hpp"
#include "update/updater.hpp"

namespace corvane::agent {

inline constexpr char kStatusFileName[] = "status.json";
// An unchanged report is written again this often, so that a reader can
// tell a quiet agent from one that is gone (a reader calls a report older
// than a minute stale).
inline constexpr std::chrono::seconds kStatusHeartbeat{30};

// What the model cannot learn from events: the calls already set aside
// (one listing of "quarantine", at the start only) and self-update's state
// with the update record, if any. `updater` may be null.
void StartStatus(StatusModel& model, const spool::Spool& spool, const update::Updater* updater);

class StatusReporter {
 public:
  using Period = std::chrono::steady_clock::duration;
  // `model`, `spool`, `log` and `clock` must outlive the reporter. The
  // file is "<spool root>/status.json"; `tick` is the work tick, `hourly`
  // the period of the line.
  StatusReporter(StatusModel& model, const spool::Spool& spool, std::int64_t max_bytes, Logger& log,
                 Period tick, Period hourly, const Clock& clock = Clock::System());

  // One tick: writes the file when something in it changed since the last
  // write, or the heartbeat is due; logs the hourly line when due. A write
  // that fails is logged WARN "cannot write the status file" once, until a
  // write succeeds again; it never stops the agent.
  void Tick();
  // Writes the file at once, changed or not (at stop).
  void Write();
  // Logs the next line `after` from now instead of a whole period on.
  void NextLineIn(Period after) { next_hour_ = clock_.Monotonic() + after; }

  const std::string& path() const { return path_; }
  Period tick() const { return tick_; }

 private:
  QueueReport queue();
  void write(boost::json::object report);
  void logHour(const QueueReport& queue);

  StatusModel& model_;
  const spool::Spool& spool_;
  std::int64_t max_bytes_;
  Logger& log_;
  const Clock& clock_;
  Period tick_;
  Period hourly_;
  std::string path_;
  spool::QueueFigures figures_;  // the last figures the spool gave
  std::string last_written_;     // the last report written, its time left out
  MonoTime last_write_{};
  MonoTime next_hour_;
  bool warned_ = false;
};

// Ticks `reporter` now and at every one of its ticks until `ctx` is
// cancelled. `reporter` must outlive the coroutine.
boost::asio::awaitable<void> ReportStatus(Context& ctx, StatusReporter& reporter);

}  // namespace corvane::agent
