// Directory listing, file details and renames for the spool, reporting
// failures as Error values with the OS code. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/walk.hpp"

namespace corvane::spool {

// The entry names of `dir` ("." and ".." left out) in byte order.
// Error: "open <dir>: <os message>" or "readdir <dir>: <os message>".
[[nodiscard]] Result<std::vector<std::string>> ListNames(const std::string& dir);

// Calls `fn(name)` for every entry of `dir` ("." and ".." left out), in the
// order the system gives, without holding the whole listing: a backlog's
// names are not all in memory at once. Errors: as ListNames.
[[nodiscard]] Status EachName(const std::string& dir,
                              const std::function<void(const std::string& name)>& fn);

struct FileInfo {
  std::int64_t size = 0;
  WallTime modified{};
  bool is_dir = false;
};

// Details of `path` itself (a symbolic link is not followed).
[[nodiscard]] Result<FileInfo> StatFile(const std::string& path);

// Calls `visit(path, name, info)` for every entry that is no directory below
// `root`, descending in byte order without following symbolic links.
// Subdirectories and entries that cannot be read are skipped; a missing
// `root` is an empty walk, and a failure to open an existing one is returned.
// `report`, when given, counts the subdirectories that could not be listed.
using VisitFn =
    std::function<void(const std::string& path, const std::string& name, const FileInfo& info)>;
[[nodiscard]] Status WalkFiles(const std::string& root, const VisitFn& visit,
                               WalkReport* report = nullptr);

// Renames `from` over `to`. Error: "rename <from> <to>: <os message>".
[[nodiscard]] Status RenameFile(const std::string& from, const std::string& to);

// The part of `name` from its last "." on; empty without a ".".
std::string_view Extension(std::string_view name);

// The file-safe UID when `name` is a call's envelope ("<uid>.json").
bool EnvelopeUID(std::string_view name, std::string& uid);

}  // namespace corvane::spool
