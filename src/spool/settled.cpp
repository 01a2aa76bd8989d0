#include "spool/settled.hpp"

#include <boost/json.hpp>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"

namespace corvane::spool {

namespace json = boost::json;

namespace {

constexpr const char* kFileName = "settled.json";

// Seconds far beyond any real file time are clamped, so that converting them
// to nanoseconds and adding the window can never overflow.
constexpr std::int64_t kMaxSeconds = 9'000'000'000;

WallTime fromUnix(std::int64_t seconds) {
  seconds = std::clamp(seconds, -kMaxSeconds, kMaxSeconds);
  return WallTime(std::chrono::seconds(seconds));
}

std::int64_t toUnix(WallTime when) {
  return std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
}

WallTime wholeSeconds(WallTime when) { return std::chrono::floor<std::chrono::seconds>(when); }

// Most recorder names are plain UTF-8 and cost only the check.
template <typename Fn>
auto withStoredKey(std::string_view key, Fn&& fn) {
  if (IsValidUtf8(key)) return fn(key);
  const std::string stored = ToValidUtf8(key);
  return fn(std::string_view(stored));
}

}  // namespace

Settled Settled::Load(const std::string& dir, std::chrono::seconds backfill, const Clock& clock) {
  Settled ledger(clock);
  ledger.flushed_ = clock.Monotonic();
  auto text = ReadFile(JoinPath(dir, kFileName));
  if (!text && !IsNotExist(text.error())) ledger.load_problem_ = text.error();
  if (text && !ledger.parse(*text)) ledger.load_problem_ = Error("not a settled record");
  if (!text || ledger.load_problem_) {
    ledger.recent_.clear();
    ledger.watermark_ = wholeSeconds(clock.Now() - backfill);
  }
  ledger.indexByTime();
  return ledger;
}

bool Settled::parse(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return false;
  if (doc->is_null()) return true;  // decodes as an empty document: watermark at the epoch
  if (!doc->is_object()) return false;
  std::int64_t watermark = 0;
  if (!ReadInt(doc->get_object(), "watermark", watermark)) return false;
  watermark_ = fromUnix(watermark);
  const json::value* recent = FindKey(doc->get_object(), "recent");
  if (recent == nullptr) return true;
  if (!recent->is_object()) return false;
  for (const auto& member : recent->get_object()) {
    std::int64_t seconds = 0;
    if (member.value().is_int64()) {
      seconds = member.value().get_int64();
    } else if (!member.value().is_null()) {
      return false;
    }
    recent_[std::string(member.key())] = fromUnix(seconds);
  }
  return true;
}

bool Settled::Has(std::string_view key, WallTime modified) const {
  if (modified < watermark_) return true;
  return withStoredKey(key, [this](std::string_view k) { return recent_.contains(k); });
}

void Settled::Mark(std::string_view key, WallTime modified) {
  if (modified < watermark_) {
    dirty_ = true;
    return;
  }
  withStoredKey(key, [&](std::string_view k) {
    auto [entry, added] = recent_.emplace(std::string(k), modified);
    if (!added) return;
    by_time_.emplace(entry->second, entry->first);
    dirty_ = true;
  });
}

void Settled::indexByTime() {
  by_time_.clear();
  for (const auto& [key, when] : recent_) by_time_.emplace(when, key);
}

void Settled::Advance(WallTime hold) {
  const WallTime latest = clock_->Now() + kFutureAllowance;
  WallTime newest = watermark_ + kRecentWindow;
  // The newest mark not dated beyond `latest`: the last one before the first
  // mark dated after it.
  const auto after_latest =
      by_time_.lower_bound({latest + WallTime::duration(1), std::string_view()});
  if (after_latest != by_time_.begin()) newest = std::max(newest, std::prev(after_latest)->first);
  const WallTime target = wholeSeconds(std::min(newest - kRecentWindow, hold));
  if (target <= watermark_) return;
  watermark_ = target;
  dirty_ = true;
  // Oldest first, so each mark is trimmed once, when the watermark passes it.
  while (!by_time_.empty() && by_time_.begin()->first < watermark_) {
    auto oldest = recent_.find(by_time_.begin()->second);
    by_time_.erase(by_time_.begin());
    if (oldest != recent_.end()) recent_.erase(oldest);
  }
}

Status Settled::Write(const std::string& dir, Flush mode) {
  if (!dirty_) return {};
  const MonoTime now = clock_->Monotonic();
  if (mode == Flush::kIfDue && now - flushed_ < kFlushInterval) return {};
  // A record, not a map: "watermark" comes first; "recent" is already in
  // byte order because the map's keys are.
  json::object recent;
  for (const auto& [key, when] : recent_) recent[key] = toUnix(when);
  json::object doc;
  doc["watermark"] = toUnix(watermark_);
  doc["recent"] = std::move(recent);
  if (auto written = ReplaceFile(JoinPath(dir, kFileName), WriteJson(doc, KeyOrder::kAsGiven));
      !written) {
    return written;
  }
  dirty_ = false;
  flushed_ = now;
  return {};
}

}  // namespace corvane::spool
