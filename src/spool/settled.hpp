// The settled ledger: which captures the sweep has already dealt with. A
// capture is settled when its sidecar was modified before the watermark or
// when it is among the recent marks; the watermark trails the newest mark by
// two hours, so memory and file stay bounded. Used by the agent's thread only.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace corvane::spool {

inline constexpr std::chrono::hours kRecentWindow{2};
inline constexpr std::chrono::seconds kFlushInterval{30};

// kIfDue honours the 30-second throttle; kForce writes whatever is unwritten.
enum class Flush { kIfDue, kForce };

class Settled {
 public:
  // Loads "settled.json" from `dir`. A missing, unreadable or malformed file
  // starts over with the watermark one backfill window before now. Never
  // fails. `clock` must outlive the ledger.
  static Settled Load(const std::string& dir, std::chrono::seconds backfill, const Clock& clock);

  // True when `modified` is earlier than the watermark or `key` was marked.
  bool Has(const std::string& key, WallTime modified) const;
  // Records the capture; a key already recent keeps its first time.
  void Mark(const std::string& key, WallTime modified);
  // Writes the ledger durably to `dir` when something is unwritten and, unless
  // kForce, at least 30 seconds have passed since the last write or the load.
  // Errors: the durable write's; the ledger then stays unwritten.
  [[nodiscard]] Status Write(const std::string& dir, Flush mode);

  WallTime watermark() const { return watermark_; }
  const std::map<std::string, WallTime>& recent() const { return recent_; }
  bool dirty() const { return dirty_; }

 private:
  explicit Settled(const Clock& clock) : clock_(&clock) {}
  bool parse(std::string_view text);

  const Clock* clock_;
  WallTime watermark_{};
  std::map<std::string, WallTime> recent_;
  bool dirty_ = false;
  WallTime flushed_{};
};

}  // namespace corvane::spool
