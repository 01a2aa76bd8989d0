#include "spool/settled.hpp"

#include <boost/json.hpp>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"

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

}  // namespace

Settled Settled::Load(const std::string& dir, std::chrono::seconds backfill, const Clock& clock) {
  Settled ledger(clock);
  const WallTime now = clock.Now();
  ledger.flushed_ = now;
  auto text = ReadFile(JoinPath(dir, kFileName));
  if (!text || !ledger.parse(*text)) {
    ledger.recent_.clear();
    ledger.watermark_ = now - backfill;
  }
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

bool Settled::Has(const std::string& key, WallTime modified) const {
  return modified < watermark_ || recent_.contains(key);
}

void Settled::Mark(const std::string& key, WallTime modified) {
  if (!recent_.emplace(key, modified).second) return;
  dirty_ = true;
  WallTime newest = watermark_ + kRecentWindow;
  for (const auto& [k, when] : recent_) newest = std::max(newest, when);
  watermark_ = newest - kRecentWindow;
  std::erase_if(recent_, [this](const auto& entry) { return entry.second < watermark_; });
}

Status Settled::Write(const std::string& dir, Flush mode) {
  if (!dirty_) return {};
  const WallTime now = clock_->Now();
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
