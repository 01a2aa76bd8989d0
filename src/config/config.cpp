/*
 * Reads the settings file into a Config and writes one back. Load runs the steps in a fixed order:
 * ReadFile, Decode, ApplyDefaults, then Validate, which relies on the defaults being filled and
 * creates the spool folder. A failed read or decode ends the load without a record, while a failed
 * check returns the record beside its numbered error. Save goes the other way through Encode, and
 * neither of them fills defaults or validates, so a caller has to do that first.
 */
#include "config/config.hpp"

#include <boost/json.hpp>

#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/ws_url.hpp"

namespace corvane::config {

namespace json = boost::json;

namespace {

constexpr std::int64_t kDefaultMaxSpoolBytes = 21474836480;  // 20 GiB
constexpr std::int64_t kDefaultMinDurationMS = 700;
constexpr std::int64_t kDefaultBackfillHours = 2;
constexpr std::chrono::seconds kReconnectMax{300};

// The format string is checked against its arguments at compile time. The number stays out of msg,
// because Text() puts it in front.
template <typename... Args>
CodedError coded(int code, fmt::format_string<Args...> format, Args&&... args) {
  return CodedError{code, fmt::format(format, std::forward<Args>(args)...)};
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length test comes first so that the four hyphen positions are known to exist. Only the shape
// is tested: version and variant digits may be any hex digit.
bool IsCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen_at = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_at ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

}  // namespace

std::string CodedError::Text() const { return fmt::format("[ERROR - {:02}] {}", code, msg); }

// The length alone picks the form: 45 is the 9-character prefix plus 36, and 38 is 36 plus one
// character at each end. Those two outer characters are not looked at, so "x...y" passes as well
// as "{...}".
bool IsUUID(std::string_view s) {
  switch (s.size()) {
    case 36:
      return IsCanonicalUUID(s);
    case 45:
      return EqualFold(s.substr(0, 9), "urn:uuid:") && IsCanonicalUUID(s.substr(9));
    case 38:
      return IsCanonicalUUID(s.substr(1, 36));
    case 32:
      for (char c : s) {
        if (!IsHex(c)) return false;
      }
      return true;
    default:
      return false;
  }
}

bool IsWebSocketURL(std::string_view text) { return ParseWebSocketURL(text).has_value(); }

std::string OrDefault(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

std::string DefaultSourceID() {
  const std::string host = HostName();
  // TrimSpace gives a view into host, so the name needs a variable of its own that outlives the
  // view.
  const std::string_view trimmed = TrimSpace(host);
  if (trimmed.empty()) return "unnamed-recorder";
  return ToLowerAscii(trimmed);
}

std::string DefaultConfigPath() {
#ifdef _WIN32
  if (const std::string program_data = GetEnv("ProgramData"); !program_data.empty()) {
    return program_data + "\\Auvron\\corvane-agent.json";
  }
  return "C:\\ProgramData\\Auvron\\corvane-agent.json";
#else
  return "/etc/auvron/corvane-agent.json";
#endif
}

Result<Config> Decode(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) {
    return Fail(Error("expected a JSON object, got " + DescribeJson(*parsed)));
  }
  const json::object& o = parsed->get_object();
  Config cfg;
  std::string api_key;
  // Every read in the list runs before the first status is looked at, so with several bad values
  // the one earliest in this list is reported, wherever it stands in the file.
  for (auto status : {
           ReadString(o, "dispatchCenterId", cfg.dispatch_center_id),
           ReadString(o, "apiKey", api_key),
           ReadString(o, "sourceId", cfg.source_id),
           ReadString(o, "destinationUrl", cfg.destination_url),
           ReadString(o, "capturesDir", cfg.captures_dir),
           ReadString(o, "spoolDir", cfg.spool_dir),
           ReadInt(o, "maxSpoolBytes", cfg.max_spool_bytes),
           ReadInt(o, "minDurationMs", cfg.min_duration_ms),
           ReadString(o, "pruneCaptures", cfg.prune_captures),
           ReadInt(o, "pruneAfterDays", cfg.prune_after_days),
           ReadInt(o, "backfillHours", cfg.backfill_hours),
           ReadOptionalBool(o, "autoUpdate", cfg.auto_update),
           ReadString(o, "updateBaseUrl", cfg.update_base_url),
       }) {
    if (!status) return Fail(status.error());
  }
  // "apiKey" counts only when "dispatchCenterId" is absent or empty; with both filled, the latter
  // wins.
  if (cfg.dispatch_center_id.empty()) cfg.dispatch_center_id = api_key;
  return cfg;
}

LoadResult Load(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return {std::nullopt, coded(1, "cannot read config {}: {}", path, text.error())};
  auto cfg = Decode(*text);
  if (!cfg) {
    return {std::nullopt, coded(2, "config {} is not valid JSON: {}", path, cfg.error())};
  }
  // Has to come before Validate: an omitted "pruneCaptures" would still be empty there and fail
  // with code 8.
  ApplyDefaults(*cfg);
  // Kept as a statement of its own, since braces evaluate left to right and Validate would
  // otherwise see a record already moved from.
  auto problem = Validate(*cfg);
  return {std::move(*cfg), std::move(problem)};
}

void ApplyDefaults(Config& cfg) {
  // A 0 written in the file cannot be told from a missing key, so "backfillHours": 0 also becomes
  // 2.
  if (cfg.max_spool_bytes == 0) cfg.max_spool_bytes = kDefaultMaxSpoolBytes;
  if (cfg.min_duration_ms == 0) cfg.min_duration_ms = kDefaultMinDurationMS;
  if (cfg.backfill_hours == 0) cfg.backfill_hours = kDefaultBackfillHours;
  if (cfg.prune_captures.empty()) cfg.prune_captures = kPruneNever;
  cfg.reconnect_max = kReconnectMax;
  if (cfg.source_id.empty()) cfg.source_id = DefaultSourceID();
  if (cfg.spool_dir.empty() && !cfg.captures_dir.empty()) {
    // The spool becomes a sibling of the captures folder: "/r/audio/" is cleaned to "/r/audio",
    // its parent is "/r", and the result is "/r/spool".
    cfg.spool_dir = JoinPath(DirOf(CleanPath(cfg.captures_dir)), "spool");
  }
}

std::optional<CodedError> Validate(const Config& cfg) {
  if (!IsUUID(cfg.dispatch_center_id)) {
    return coded(3, "{} is not valid; it should look like a uuid", "API key");
  }
  // The trim test covers the empty name, in which the character search finds nothing.
  if (TrimSpace(cfg.source_id).empty() ||
      cfg.source_id.find_first_of(" \t/\\") != std::string::npos) {
    return coded(9, "sourceId {} must be a single word with no spaces or slashes",
                 Quote(cfg.source_id));
  }
  if (!IsWebSocketURL(cfg.destination_url)) {
    return coded(4, "destinationUrl must be a ws:// or wss:// url, got {}",
                 Quote(cfg.destination_url));
  }
  // The system reads a path only up to a NUL byte, so a folder named with one
  // would be checked (and the spool made) somewhere the text does not say.
  bool captures_ok = !cfg.captures_dir.empty() && !hasNul(cfg.captures_dir);
  if (captures_ok) {
    const auto info = StatPath(cfg.captures_dir);
    captures_ok = info && info->is_dir;
  }
  if (!captures_ok) {
    return coded(5, "capturesDir {} is not a readable directory", Quote(cfg.captures_dir));
  }
  if (hasNul(cfg.spool_dir)) {
    return coded(6, "cannot create spoolDir {}: {}", Quote(cfg.spool_dir),
                 OsMessage(std::make_error_code(std::errc::invalid_argument)));
  }
  // Reached only after checks 3, 9, 4 and 5 have passed, so those failures leave no folder behind.
  // A code 8 failure below does, because the folder is made by then.
  if (auto made = MakeDirs(cfg.spool_dir, kDirMode); !made) {
    return coded(6, "cannot create spoolDir {}: {}", Quote(cfg.spool_dir), made.error());
  }
  // The day count matters for "age" alone; the other two modes accept any value there. The mode
  // names are compared with their case.
  if (cfg.prune_captures == kPruneAge) {
    if (cfg.prune_after_days <= 0) {
      return coded(8, "pruneCaptures {} needs a positive pruneAfterDays",
                   Quote(cfg.prune_captures));
    }
  } else if (cfg.prune_captures != kPruneNever && cfg.prune_captures != kPruneProcessed) {
    return coded(8, "pruneCaptures must be one of {}, {} or {}, got {}", Quote(kPruneNever),
                 Quote(kPruneProcessed), Quote(kPruneAge), Quote(cfg.prune_captures));
  }
  return std::nullopt;
}

// A JSON object keeps the order of insertion, so the order of these calls is the order of keys in
// the file.
std::string Encode(const Config& cfg) {
  json::object o;
  const auto put_text = [&](std::string_view key, const std::string& value, bool always) {
    if (always || !value.empty()) o[key] = value;
  };
  const auto put_int = [&](std::string_view key, std::int64_t value) {
    if (value != 0) o[key] = value;
  };
  put_text("dispatchCenterId", cfg.dispatch_center_id, true);
  put_text("sourceId", cfg.source_id, false);
  put_text("destinationUrl", cfg.destination_url, true);
  put_text("capturesDir", cfg.captures_dir, true);
  put_text("spoolDir", cfg.spool_dir, false);
  put_int("maxSpoolBytes", cfg.max_spool_bytes);
  put_int("minDurationMs", cfg.min_duration_ms);
  put_text("pruneCaptures", cfg.prune_captures, false);
  put_int("pruneAfterDays", cfg.prune_after_days);
  put_int("backfillHours", cfg.backfill_hours);
  // Tests presence, not value: a stored false is written, while an unset option stays out and
  // reads back as unset.
  if (cfg.auto_update) o["autoUpdate"] = *cfg.auto_update;
  put_text("updateBaseUrl", cfg.update_base_url, false);
  return WriteJsonIndented(o) + "\n";
}

Status Save(const Config& cfg, const std::string& path) {
  const std::string dir = DirOf(path);
  if (auto made = MakeDirs(dir, kDirMode); !made) {
    return Fail(Wrap(made.error(), "creating {}", dir));
  }
  if (auto written = WriteFileDurably(path, Encode(cfg), kDataFileMode); !written) {
    return written;
  }
  // An error here is returned although the new text is already in place under its final name.
  return SetFileMode(path, kDataFileMode);
}

}  // namespace corvane::config
