/*
 * Holds the agent's state in memory and renders it as the JSON status report. Events overwrite
 * fields or add to counts, with times taken from the model's clock, and ToJson joins the result
 * with the queue figures its caller passes in. Errors, the site name and the texts of set-aside
 * calls are shortened as they are stored, not when they are reported. Counts from before the start
 * are assigned rather than added, so they have to be given before the first live event.
 */
#include "agent/status.hpp"

#include <boost/json/array.hpp>

#include "capture/utc_time.hpp"

namespace corvane::agent {

namespace json = boost::json;

namespace {

// An unset time becomes JSON null, so its key stays in the report.
json::value Time(const std::optional<WallTime>& when) {
  if (!when) return nullptr;
  return json::value(capture::FormatUTCSeconds(*when));
}

std::chrono::sys_days DayOf(WallTime when) { return std::chrono::floor<std::chrono::days>(when); }

// At most kMaxReportText bytes, cut before a UTF-8 sequence rather than
// inside one, with "..." where something was cut.
std::string Bounded(std::string text) {
  if (text.size() <= kMaxReportText) return text;
  // Three bytes are kept back for the dots. text[end] is the first byte dropped: while it is a
  // continuation byte, the cut moves back towards the character's lead byte. With 236 letters
  // followed by two-byte characters, end goes from 237 to 236 and the result is 239 bytes.
  std::size_t end = kMaxReportText - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

}  // namespace

std::string_view LinkStateName(LinkState state) {
  switch (state) {
    case LinkState::kConnected:
      return "connected";
    case LinkState::kRefused:
      return "refused";
    case LinkState::kStopped:
      return "stopped";
    case LinkState::kDialling:
      break;
  }
  return "dialling";
}

StatusModel::StatusModel(std::string version, std::int64_t pid, const Clock& clock)
    : version_(std::move(version)), pid_(pid), clock_(clock), started_(clock.Now()) {}

void StatusModel::Dialling(std::string error, WallTime next_attempt) {
  state_ = LinkState::kDialling;
  last_error_ = Bounded(std::move(error));
  next_attempt_ = next_attempt;
}

void StatusModel::Refused(std::string error, WallTime next_attempt) {
  // Dialling also sets its own state, so kRefused has to be set after it.
  Dialling(std::move(error), next_attempt);
  state_ = LinkState::kRefused;
}

void StatusModel::Connected(std::string site) {
  state_ = LinkState::kConnected;
  site_ = Bounded(std::move(site));
  since_ = clock_.Now();
}

void StatusModel::Stopped() { state_ = LinkState::kStopped; }

void StatusModel::Sent() { last_sent_ = clock_.Now(); }

void StatusModel::Confirmed() {
  const WallTime now = clock_.Now();
  // Read before last_confirmed_ moves, because the old time decides whether the count still holds.
  // After 2 confirmations at 23:59 UTC, one at 00:00 reads 0 and stores 1; with the two lines
  // swapped it would store 3.
  confirmed_today_ = confirmedToday(now) + 1;
  last_confirmed_ = now;
  ++hour_.confirmed;
}

// The hourly counts stay untouched, so the log line covers this run only. Without `last`, the
// count reads as 0.
void StatusModel::ConfirmedAtStart(std::int64_t count, std::optional<WallTime> last) {
  confirmed_today_ = count;
  last_confirmed_ = last;
}

// The count belongs to the UTC day of the last confirmation; a clock set
// back keeps counting into that day rather than losing it.
std::int64_t StatusModel::confirmedToday(WallTime now) const {
  if (!last_confirmed_ || DayOf(now) > DayOf(*last_confirmed_)) return 0;
  return confirmed_today_;
}

void StatusModel::SetAside(std::string call_uid, std::string reason) {
  ++set_aside_count_;
  ++hour_.set_aside;
  last_set_aside_.push_front(
      {Bounded(std::move(call_uid)), Bounded(std::move(reason)), clock_.Now()});
  if (last_set_aside_.size() > kLastSetAside) last_set_aside_.pop_back();
}

void StatusModel::Swept(std::int64_t unreadable, std::string example) {
  unreadable_ = unreadable;
  unreadable_example_ = unreadable > 0 ? Bounded(std::move(example)) : std::string();
  last_sweep_ = clock_.Now();
}

void StatusModel::CapturesFolderMissing(bool missing) {
  if (!missing) {
    folder_missing_since_.reset();
  } else if (!folder_missing_since_) {
    // Only the first miss is stamped. A new time at each sweep would make every report differ from
    // the last one and have the file rewritten each time.
    folder_missing_since_ = clock_.Now();
  }
}

void StatusModel::SetUpdate(bool enabled, std::optional<UpdateTrial> trial) {
  update_enabled_ = enabled;
  trial_ = std::move(trial);
}

// Reading empties the counts, so a second caller would take figures away from the hourly line.
HourCounts StatusModel::TakeHour() { return std::exchange(hour_, HourCounts{}); }

json::object StatusModel::ToJson(const QueueReport& queue, WallTime updated) const {
  json::object connection;
  connection["state"] = LinkStateName(state_);
  if (state_ == LinkState::kConnected) {
    connection["site"] = site_;
    connection["since"] = Time(since_);
  } else if (state_ != LinkState::kStopped) {
    connection["lastError"] = last_error_;
    connection["nextAttemptAt"] = Time(next_attempt_);
  }
  json::array last;
  for (const SetAsideCall& call : last_set_aside_) {
    last.push_back(
        json::object{{"callUid", call.call_uid}, {"reason", call.reason}, {"at", Time(call.at)}});
  }
  json::object update{{"enabled", update_enabled_}};
  if (trial_) {
    update["from"] = trial_->from;
    update["to"] = trial_->to;
    update["starts"] = trial_->starts;
  }
  json::object out;
  // Boost.JSON objects keep insertion order and the reporter writes keys as given, so the order of
  // these assignments is the order in the file.
  out["version"] = version_;
  out["pid"] = pid_;
  out["startedAt"] = Time(started_);
  // The reporter blanks this key and "lastSweepAt" by name when it compares reports; renamed here
  // alone, either would make an aged report look changed.
  out["updatedAt"] = Time(updated);
  out["connection"] = std::move(connection);
  out["queue"] = json::object{{"pending", queue.figures.pending},
                              {"sent", queue.figures.sent},
                              {"bytes", queue.figures.bytes},
                              {"maxBytes", queue.max_bytes},
                              {"oldestWaitingSince", Time(queue.figures.oldest)}};
  // The day is judged at `updated`, so the count falls to 0 after midnight UTC without any event.
  out["delivery"] = json::object{{"lastSentAt", Time(last_sent_)},
                                 {"lastConfirmedAt", Time(last_confirmed_)},
                                 {"confirmedToday", confirmedToday(updated)},
                                 {"droppedForRoom", queue.dropped},
                                 {"waitingForRoom", waiting_for_room_}};
  out["setAside"] = json::object{{"count", set_aside_count_}, {"last", std::move(last)}};
  out["captures"] = json::object{{"unreadable", unreadable_},
                                 {"example", unreadable_example_},
                                 {"lastSweepAt", Time(last_sweep_)},
                                 {"folderMissingSince", Time(folder_missing_since_)}};
  out["update"] = std::move(update);
  return out;
}

}  // namespace corvane::agent
