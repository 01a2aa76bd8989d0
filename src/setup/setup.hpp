// Setting a site up from the console: the dialogue that asks the four
// settings, and the connection test that proves them before anything is
// saved (shared with the settings page). Every function here blocks its
// caller; none keeps state between calls.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace corvane::setup {

// What a successful connection test learnt from the service's ready reply.
// (Inside this namespace the name hides corvane::Result; say
// corvane::Result<T> for the expected-type alias.)
struct Result {
  std::string dispatch_center_name;
  std::int64_t agency_count = 0;
  std::int64_t protocol_version = 0;
};

// The console dialogue: loads `path` (an invalid file still supplies its
// values), asks each field on `out` reading answers line by line from `in`
// (end of input keeps the current value of that and every later field),
// applies them, tests the connection and only then saves. Errors:
// "<n> setting(s) need fixing" (problems listed on `out`), "connection test
// failed" (the reason on `out`), or Save's error. The file is untouched on
// every error but the last.
[[nodiscard]] Status RunCLI(std::istream& in, std::ostream& out, const std::string& path,
                            std::string_view version);

// Dials the configured service with the configured key and recorder name,
// waits for its ready reply and closes again; sends no call. Runs an event
// loop of its own, so call it from outside one. Returns the dial's error
// unchanged (ErrRefused when the key was not accepted).
[[nodiscard]] corvane::Result<Result> TestConnection(const config::Config& cfg,
                                                     std::string_view version);

// Why the agent would refuse to start with `cfg`, and what to do about it.
struct StartProblem {
  std::string what;  // the failed check, as the agent would report it
  std::string hint;  // what to change; may name the settings file `path`
};

// Runs the checks the agent makes when it starts (the configuration's
// validation, which makes the spool folder), then lists the audio folder and
// writes and removes a file in the spool folder. Nothing when all pass.
std::optional<StartProblem> CheckAgentStart(const config::Config& cfg, const std::string& path);

// Makes the folder of the settings file `path` and writes and removes the
// file Save writes first, so that setup learns before asking anything
// whether it could save. The error names the file, the cause and, on its
// own line, how to get past it (root, or --config).
[[nodiscard]] Status CheckSettingsWritable(const std::string& path);

// A sentence for a person about a failed connection test; empty for none.
std::string Friendly(const std::optional<Error>& err);

// "y" for one, else "ies": agenc-y, agenc-ies.
std::string_view plural(std::int64_t n);

}  // namespace corvane::setup
