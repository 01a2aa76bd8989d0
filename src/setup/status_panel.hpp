// The status panel of the settings page: what the running agent last wrote
// to "status.json" in its spool folder, as HTML. Read-only; pure but for
// reading the configuration and the status file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::setup {

// A report older than this, from an agent that did not say it stopped,
// means the agent is gone.
inline constexpr std::chrono::seconds kStaleStatus{60};

// Whether a process id is a live process; ProcessAlive outside tests.
using AliveFn = std::function<bool(std::int64_t pid)>;

// The panel's inner HTML for the status file's text (nullopt when there is
// none) at `now`: "The agent is not running" when there is no file, it is
// not a report, its pid is not alive or it is stale; otherwise the
// connection, the calls waiting, the last confirmation and the calls set
// aside on one line, the set-aside list and an unreadable capture below.
// Every value is escaped.
std::string renderStatus(const std::optional<std::string>& text,
                         std::chrono::system_clock::time_point now, const AliveFn& alive);

// The panel for the report at `path`: renderStatus of its text, or of none
// when there is no file; a file that cannot be read (access refused, too
// large to be a report) says so, and why, rather than that the agent is
// not running.
std::string renderStatusFile(const std::string& path, std::chrono::system_clock::time_point now,
                             const AliveFn& alive);

// A panel saying the file at `path` (`what`: the status report, the
// settings file) cannot be read, and why.
std::string renderUnreadable(const std::string& path, const Error& why,
                             std::string_view what = "the status report");

// The panel when the report says the agent is not running, but a live
// process holds its spool (the report could not be written, or another
// version writes none): that it runs, and since when the report stands.
std::string renderStaleReport(const std::optional<std::string>& text,
                              std::chrono::system_clock::time_point now);

// renderStatus for the agent configured by the file at `config_path` (its
// spool folder's "status.json"), now, with the system's process table; a
// settings file that cannot be read says so, and a report that says the
// agent is not running while a live process holds the spool gives way to
// renderStaleReport.
std::string renderStatusOf(const std::string& config_path);

}  // namespace corvane::setup
