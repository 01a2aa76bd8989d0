// Whole-file replacement without a flush to disk, for files rewritten whole
// and often whose last version costs nothing to lose (a report read by
// people). Kept apart from files.hpp, which nearly every unit includes.
#pragma once

#include "base/files.hpp"

namespace corvane {

// As WriteFileDurably, but nothing is flushed to disk: a reader never sees a
// half-written file, while a power cut may leave the old one or an empty one.
// Failures: "writing <path>.partial: <cause>" (the partial file is removed)
// or "replacing <path>: <cause>" (the partial file is left behind).
[[nodiscard]] Status ReplaceFileUnsynced(const std::string& path, std::string_view data,
                                         mode_t mode = kDataFileMode);

// WriteFileSynced without the flush to disk.
[[nodiscard]] Status WriteFileFresh(const std::string& path, std::string_view data, mode_t mode);

}  // namespace corvane
