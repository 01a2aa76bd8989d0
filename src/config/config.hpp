// The site's settings: the record, its file, defaults and numbered validation
// errors. A loaded Config is read-only afterwards and may be shared by every
// thread of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::config {

inline constexpr std::string_view kPruneNever = "never";
inline constexpr std::string_view kPruneProcessed = "processed";
inline constexpr std::string_view kPruneAge = "age";

struct Config {
  std::string dispatch_center_id;  // the site's API key
  std::string source_id;           // the recorder name
  std::string destination_url;
  std::string captures_dir;
  std::string spool_dir;
  std::int64_t max_spool_bytes = 0;
  std::int64_t min_duration_ms = 0;
  std::string prune_captures;  // "never", "processed" or "age"
  std::int64_t prune_after_days = 0;
  std::int64_t backfill_hours = 0;
  std::optional<bool> auto_update;
  std::string update_base_url;
  // Never read from or written to the file: always five minutes.
  std::chrono::seconds reconnect_max{0};

  // True when "autoUpdate" is absent, else its value.
  bool UpdatesEnabled() const { return auto_update.value_or(true); }

  bool operator==(const Config&) const = default;
};

// A configuration error with its number; Text() is "[ERROR - 0N] <msg>".
struct CodedError {
  int code = 0;
  std::string msg;
  std::string Text() const;
  operator Error() const { return Error(Text()); }  // NOLINT
};

// What Load returns: no record when the file could not be read or decoded
// (codes 1 and 2); otherwise the record with its defaults, and the first
// failed validation check if any. Setup shows an invalid record's values;
// every other caller treats any error as fatal.
struct LoadResult {
  std::optional<Config> config;
  std::optional<CodedError> error;
};

LoadResult Load(const std::string& path);

// Decodes the file's JSON text into a zeroed record (keys without regard to
// case, "apiKey" as a second name for the API key, strict types). The error
// text is the JSON reader's.
[[nodiscard]] Result<Config> Decode(std::string_view text);

// Fills unset values with their defaults (0 or empty only; negatives stay).
void ApplyDefaults(Config& cfg);

// The first failing check as a CodedError (codes 3, 9, 4, 5, 6, 8 in that
// order). Creates the spool folder as a side effect.
std::optional<CodedError> Validate(const Config& cfg);

// Writes the file durably with two-space indentation in field order, the
// zero-valued optional keys left out, mode 0600. Failures: "creating <dir>:
// ...", "writing <path>.partial: ...", "replacing <path>: ...".
[[nodiscard]] Status Save(const Config& cfg, const std::string& path);

// The file's text as Save writes it (newline included).
std::string Encode(const Config& cfg);

// The lower-cased host name, or "unnamed-recorder".
std::string DefaultSourceID();

// Where every command looks for the file unless told otherwise.
std::string DefaultConfigPath();

std::string OrDefault(std::string_view value, std::string_view fallback);

// The accepted UUID forms: 36 characters with hyphens, "urn:uuid:" + that,
// that enclosed by one character each side, or 32 hex digits.
bool IsUUID(std::string_view text);

// True when ParseWebSocketURL reads `text`, the reader the dial uses: scheme
// ws or wss (any case), a non-empty host, a port up to 65535.
bool IsWebSocketURL(std::string_view text);

}  // namespace corvane::config
