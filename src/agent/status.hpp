// What the running agent reports about itself: the connection, deliveries,
// calls set aside, the last sweep and the update in trial, kept as the agent
// meets those events, so that no folder is listed to report them. Only the
// agent's event-loop thread uses a StatusModel.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "spool/spool.hpp"

namespace corvane::agent {

enum class LinkState { kDialling, kConnected, kRefused, kStopped };

std::string_view LinkStateName(LinkState state);

// A call set aside by the service or for damage.
struct SetAsideCall {
  std::string call_uid;
  std::string reason;
  WallTime at{};
};

// The update installed and on trial, from the update record.
struct UpdateTrial {
  std::string from;
  std::string to;
  std::int64_t starts = 0;
};

// Counts of the last hour, for the hourly log line.
struct HourCounts {
  std::int64_t confirmed = 0;
  std::int64_t set_aside = 0;
};

// The figures that do not come from the model itself.
struct QueueReport {
  spool::QueueFigures figures;
  std::int64_t max_bytes = 0;
  std::int64_t dropped = 0;
};

inline constexpr std::size_t kLastSetAside = 5;
// Texts that come from outside the agent (the service's reasons, its site
// name, error texts, file names) are cut to this many bytes in the report,
// so that no peer can grow the report past what a reader takes.
inline constexpr std::size_t kMaxReportText = 240;

class StatusModel {
 public:
  // `clock` must outlive the model; the start is the clock's now.
  StatusModel(std::string version, std::int64_t pid, const Clock& clock = Clock::System());

  // The connection: dialling (after a failed dial or a connection that
  // ended) or refused, each with the error and the next attempt; connected
  // to `site` from now; stopped.
  void Dialling(std::string error, WallTime next_attempt);
  void Refused(std::string error, WallTime next_attempt);
  void Connected(std::string site);
  void Stopped();
  LinkState state() const { return state_; }

  void Sent();
  void Confirmed();
  // `count` calls were confirmed earlier today (UTC), the last at `last`,
  // before the agent started.
  void ConfirmedAtStart(std::int64_t count, std::optional<WallTime> last);
  // `count` calls were already set aside when the agent started.
  void SetAsideAtStart(std::int64_t count) { set_aside_count_ = count; }
  void SetAside(std::string call_uid, std::string reason);
  // A sweep ended with `unreadable` sidecars it could not read, `example`
  // being the first as "<file name>: <error>".
  void Swept(std::int64_t unreadable, std::string example);
  // Captures the last sweep left waiting for room in the spool.
  void WaitingForRoom(std::int64_t captures) { waiting_for_room_ = captures; }
  // Whether the last sweep found the captures folder missing.
  void CapturesFolderMissing(bool missing);
  void SetUpdate(bool enabled, std::optional<UpdateTrial> trial);
  // The trial ended well: the record is gone.
  void UpdateConfirmed() { trial_.reset(); }

  std::int64_t unreadable() const { return unreadable_; }
  WallTime started() const { return started_; }
  // The counts since the last call (or the start), which start again at 0.
  HourCounts TakeHour();

  // The report, keys in their documented order; `updated` is when it is
  // written.
  boost::json::object ToJson(const QueueReport& queue, WallTime updated) const;

 private:
  std::int64_t confirmedToday(WallTime now) const;

  std::string version_;
  std::int64_t pid_;
  const Clock& clock_;
  WallTime started_;
  LinkState state_ = LinkState::kDialling;
  std::string site_;
  WallTime since_{};
  std::string last_error_;
  std::optional<WallTime> next_attempt_;
  std::optional<WallTime> last_sent_;
  std::optional<WallTime> last_confirmed_;
  std::int64_t confirmed_today_ = 0;
  std::int64_t set_aside_count_ = 0;
  std::deque<SetAsideCall> last_set_aside_;
  std::int64_t unreadable_ = 0;
  std::int64_t waiting_for_room_ = 0;
  std::string unreadable_example_;
  std::optional<WallTime> last_sweep_;
  std::optional<WallTime> folder_missing_since_;
  bool update_enabled_ = false;
  std::optional<UpdateTrial> trial_;
  HourCounts hour_;
};

}  // namespace corvane::agent
