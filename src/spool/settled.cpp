#include "spool/settled.hpp"

#include <fmt/format.h>

#include <algorithm>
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

// The file keeps whole seconds; a mark made in this run keeps the time to
// the nanosecond, so that two captures under one name within one second
// (a clock stepped back a few seconds) are told apart until a restart.
bool sameMarkTime(WallTime marked, WallTime modified) {
  if (marked == wholeSeconds(marked)) return marked == wholeSeconds(modified);
  return marked == modified;
}

// A key as the file stores it. JSON text must be UTF-8, so a name that is
// not has each stray byte written "%XX"; "%" itself is written "%25", so
// that distinct names stay distinct and the form can be undone.
std::string escapedKey(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 8);
  for (std::size_t i = 0; i < key.size();) {
    const DecodedRune decoded = DecodeRune(key, i);
    if (decoded.rune && key[i] != '%') {
      out.append(key.substr(i, decoded.size));
      i += decoded.size;
      continue;
    }
    out += fmt::format("%{:02X}", static_cast<unsigned char>(key[i]));
    ++i;
  }
  return out;
}

// Most recorder names are plain UTF-8 without "%" and cost only the check.
template <typename Fn>
auto withStoredKey(std::string_view key, Fn&& fn) {
  if (key.find('%') == std::string_view::npos && IsValidUtf8(key)) return fn(key);
  const std::string stored = escapedKey(key);
  return fn(std::string_view(stored));
}

// Files written before keys were escaped hold "%" as itself (and stray bytes
// as U+FFFD, which cannot be undone: such a capture is looked at again, and
// the spool's own checks keep it from going twice).
std::string fromUnescapedKey(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

constexpr std::string_view kKeysMember = "keys";
constexpr std::string_view kKeysEscaped = "escaped";
constexpr std::string_view kArchiveCutoff = "archiveCutoff";

}  // namespace

Settled Settled::Load(const std::string& dir, std::chrono::seconds backfill, const Clock& clock) {
  Settled ledger(clock);
  ledger.flushed_ = clock.Monotonic();
  ledger.backfill_ = backfill;
  auto text = ReadFile(JoinPath(dir, kFileName));
  if (!text && !IsNotExist(text.error())) ledger.load_problem_ = text.error();
  if (text && !ledger.parse(*text)) ledger.load_problem_ = Error("not a settled record");
  if (!text || ledger.load_problem_) {
    ledger.recent_.clear();
    // Never before the epoch, which the file's reader takes as "everything".
    ledger.watermark_ = std::max(wholeSeconds(clock.Now() - backfill), WallTime{});
    // Written at the first flush even when nothing is marked: otherwise a
    // later start would place the window afresh, and the captures of a
    // longer stop would fall before it unsent.
    ledger.dirty_ = true;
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
  const json::value* marker = FindKey(doc->get_object(), kKeysMember);
  const bool escaped =
      marker != nullptr && marker->is_string() && marker->get_string() == kKeysEscaped;
  const auto stored = [escaped](std::string_view key) {
    return escaped ? std::string(key) : fromUnescapedKey(key);
  };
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
    recent_[stored(member.key())] = fromUnix(seconds);
  }
  // Written by newer agents only; a member that cannot be used costs the holds
  // alone, never the ledger.
  if (const json::value* holds = FindKey(doc->get_object(), "holds");
      holds != nullptr && holds->is_object()) {
    for (const auto& member : holds->get_object()) {
      if (member.value().is_int64()) {
        holds_[stored(member.key())] = fromUnix(member.value().get_int64());
      }
    }
  }
  if (const json::value* cutoff = FindKey(doc->get_object(), kArchiveCutoff);
      cutoff != nullptr && cutoff->is_int64()) {
    archive_cutoff_ = fromUnix(cutoff->get_int64());
  }
  return true;
}

void Settled::set_archive_cutoff(std::optional<WallTime> cutoff) {
  if (cutoff) cutoff = wholeSeconds(*cutoff);
  if (cutoff == archive_cutoff_) return;
  archive_cutoff_ = cutoff;
  dirty_ = true;
}

// A mark names one capture: a sidecar written again under the same name with
// another time (a recorder reusing a name after the clock was set back) is
// another capture, and is looked at; the spool's own record keeps a call it
// already holds or confirmed from going twice.
bool Settled::markedAt(std::string_view stored_key, WallTime modified) const {
  auto mark = recent_.find(stored_key);
  return mark != recent_.end() && sameMarkTime(mark->second, modified);
}

bool Settled::Has(std::string_view key, WallTime modified) const {
  if (modified < watermark_) return true;
  return withStoredKey(key, [&](std::string_view k) { return markedAt(k, modified); });
}

bool Settled::ByWatermarkAlone(std::string_view key, WallTime modified) const {
  if (modified >= watermark_) return false;
  return withStoredKey(key, [&](std::string_view k) { return !markedAt(k, modified); });
}

void Settled::Mark(std::string_view key, WallTime modified) {
  withStoredKey(key, [&](std::string_view k) {
    if (auto held = holds_.find(k); held != holds_.end()) {
      holds_.erase(held);
      dirty_ = true;
    }
    if (modified < watermark_) {
      dirty_ = true;
      return;
    }
    auto [entry, added] = recent_.emplace(std::string(k), modified);
    if (!added) {
      if (sameMarkTime(entry->second, modified)) return;
      by_time_.erase({entry->second, entry->first});
      entry->second = modified;
    }
    by_time_.emplace(entry->second, entry->first);
    dirty_ = true;
  });
}

void Settled::indexByTime() {
  by_time_.clear();
  for (const auto& [key, when] : recent_) by_time_.emplace(when, key);
}

std::optional<ClockBand> Settled::PullBackIfAhead(std::chrono::seconds back) {
  // With the clock right the watermark trails the newest mark by two hours,
  // and no mark counts that is dated beyond the allowance, so a watermark
  // even just ahead of now comes from a clock that moved: a capture written
  // now would be settled unread.
  const WallTime now = clock_->Now();
  if (watermark_ <= now) return std::nullopt;
  const ClockBand band{.low = now + kFutureAllowance, .high = watermark_};
  watermark_ = wholeSeconds(now - back);
  dirty_ = true;
  return band;
}

WallTime Settled::HoldSince(std::string_view key) {
  const WallTime now = wholeSeconds(clock_->Now());
  return withStoredKey(key, [&](std::string_view k) {
    touched_.emplace(k);
    auto [held, added] = holds_.try_emplace(std::string(k), now);
    if (!added && held->second > now + kFutureAllowance) {
      held->second = now;
      added = true;
    }
    if (added) dirty_ = true;
    return held->second;
  });
}

bool Settled::Held(std::string_view key) const {
  return withStoredKey(key, [this](std::string_view k) { return holds_.contains(k); });
}

void Settled::ForgetUntouchedHolds() {
  const auto erased =
      std::erase_if(holds_, [this](const auto& entry) { return !touched_.contains(entry.first); });
  if (erased > 0) dirty_ = true;
  touched_.clear();
}

void Settled::Advance(WallTime hold) {
  const WallTime latest = clock_->Now() + kFutureAllowance;
  WallTime newest = watermark_ + kRecentWindow;
  // The newest mark not dated beyond `latest`: the last one before the first
  // mark dated after it.
  const auto after_latest =
      by_time_.lower_bound({latest + WallTime::duration(1), std::string_view()});
  if (after_latest != by_time_.begin()) newest = std::max(newest, std::prev(after_latest)->first);
  // Compared before rounding: the earliest time there is (what cannot be
  // examined holds everything) has no whole second below it.
  const WallTime bound = std::min(newest - kRecentWindow, hold);
  if (bound <= watermark_) return;
  const WallTime target = wholeSeconds(bound);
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
  // After a failed write the next chance is taken at once: what is unwritten
  // may be a watermark pulled back, which a crash would undo.
  if (mode == Flush::kIfDue && !write_failed_ && now - flushed_ < kFlushInterval) return {};
  // A record, not a map: "watermark" comes first; "recent" is already in
  // byte order because the map's keys are.
  json::object recent;
  for (const auto& [key, when] : recent_) recent[key] = toUnix(when);
  json::object doc;
  doc["watermark"] = toUnix(watermark_);
  doc["recent"] = std::move(recent);
  // After "recent", and ignored by agents that predate them.
  if (!holds_.empty()) {
    json::object holds;
    for (const auto& [key, since] : holds_) holds[key] = toUnix(since);
    doc["holds"] = std::move(holds);
  }
  if (archive_cutoff_) doc[kArchiveCutoff] = toUnix(*archive_cutoff_);
  // Only a key with "%" reads differently in the two forms.
  const auto has_percent = [](const auto& entry) {
    return entry.first.find('%') != std::string::npos;
  };
  if (std::ranges::any_of(recent_, has_percent) || std::ranges::any_of(holds_, has_percent)) {
    doc[kKeysMember] = kKeysEscaped;
  }
  if (auto written = ReplaceFile(JoinPath(dir, kFileName), WriteJson(doc, KeyOrder::kAsGiven));
      !written) {
    write_failed_ = true;
    return written;
  }
  write_failed_ = false;
  dirty_ = false;
  flushed_ = now;
  return {};
}

}  // namespace corvane::spool
