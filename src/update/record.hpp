// The update record, "update-state.json" beside the executable: what an
// update installed, what it replaced, and how often the new version has
// started without a handshake. The file has no lock of its own; the Updater
// serialises its users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"

namespace corvane::update {

inline constexpr char kStateFileName[] = "update-state.json";

struct State {
  std::string installed;     // "installedVersion"; empty counts as no record
  std::string previous;      // "previousVersion"
  std::string previous_exe;  // "previousExe": the ".old" path; may be empty
  std::int64_t boots = 0;    // "startsWithoutAHandshake"
  std::string installed_at;  // "installedAt", informative only
  // "startsTakenBack": refused starts taken back from `boots`; written only
  // when not 0, so that a record without it keeps its five keys.
  std::int64_t taken_back = 0;

  bool operator==(const State&) const = default;
};

// The record at `path`; nullopt when it cannot be read, is not a record, or
// names no installed version. Such a file is left where it is.
std::optional<State> ReadStateFile(const std::string& path);

// Two-space indented JSON in field order and a newline, mode 0600. The file
// reaches the disk under a ".partial" name and is then renamed into place, so
// a reader never meets a torn record. Errors are the failing step's.
[[nodiscard]] Status WriteStateFile(const std::string& path, const State& state);

// The record as written on disk.
std::string EncodeState(const State& state);

// Deletes the record; a missing file is no error, any other failure is logged
// WARN "could not clear the update record".
void ClearStateFile(const std::string& path, Logger& log);

}  // namespace corvane::update
