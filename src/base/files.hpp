// File helpers that report failures as Error values carrying the OS code.
// Safe from any thread; they share no state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace corvane {

// Modes as POSIX mode bits. On Windows a file or directory given one of them
// gets a protected access list instead: full control for the current user,
// the Administrators group and LocalSystem, nobody else; where the mode lets
// others read and execute (0755), the Users group may do that too.

inline constexpr mode_t kDataFileMode = 0600;
inline constexpr mode_t kDirMode = 0750;
inline constexpr mode_t kExecutableMode = 0755;

// What one metadata read reports.
struct FileInfo {
  WallTime modified;
  // When the file last came to be where it is: POSIX's status-change time
  // (a move, a copy, a change of owner or mode), on Windows the creation
  // time, which a copy sets anew.
  WallTime changed;
  std::int64_t size = 0;
  bool is_dir = false;
};

enum class Links { kFollow, kNoFollow };

// The metadata of `path`; with kNoFollow a symbolic link (on Windows any
// reparse point) is described itself and is never a directory.
// Failure: "stat <path>: <os message>" ("lstat" with kNoFollow).
[[nodiscard]] Result<FileInfo> StatPath(const std::string& path, Links links = Links::kFollow);

// Removes a file or a link (never a directory). Failure: "remove <path>:
// <os message>", IsNotExist when nothing stood there.
[[nodiscard]] Status RemoveFile(const std::string& path);

// Renames `from` over `to`, replacing a file there, without waiting for the
// disk. Failure: "rename <from> <to>: <os message>".
[[nodiscard]] Status RenamePath(const std::string& from, const std::string& to);

// Gives an existing file or directory `mode` (see the modes above).
// Failure: "chmod <path>: <os message>".
[[nodiscard]] Status SetFileMode(const std::string& path, mode_t mode);

// The entry names of `dir` ("." and ".." left out) in byte order.
// Failure: "open <dir>: <os message>" or "readdir <dir>: <os message>".
[[nodiscard]] Result<std::vector<std::string>> ListDir(const std::string& dir);

// The whole file. Failure: "open <path>: <os message>" or "read <path>: ...".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Writes `data` to `path` + ".partial" (made afresh with `mode`, as
// WriteFileSynced does), flushes it to disk, renames it over `path` and syncs
// the directory, so a reader sees either the old file or the whole new one.
// Failures: "writing <path>.partial: <cause>" (the partial file is removed)
// or "replacing <path>: <cause>" (the partial file is left behind).
[[nodiscard]] Status WriteFileDurably(const std::string& path, std::string_view data,
                                      mode_t mode = kDataFileMode);

// The same steps as WriteFileDurably, with each step's failure returned as
// it is: "open|write|sync <path>.partial: ..." (the partial file is removed)
// or "rename <path>.partial <path>: ...".
[[nodiscard]] Status ReplaceFile(const std::string& path, std::string_view data,
                                 mode_t mode = kDataFileMode);

// Writes `data` to a new file at `path` with `mode` and flushes it to disk,
// without the rename. Whatever stood at `path` is removed first and the file
// is created exclusively without following links, so the bytes land in this
// file or nowhere: never through a link planted at the name, never into a
// file someone else holds open. Failure: "<op> <path>: <os message>".
[[nodiscard]] Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode);

// Renames `from` over `to` and syncs the directory of `to` (on Windows the
// rename itself is written through).
// Failure: "rename <from> <to>: <os message>".
[[nodiscard]] Status RenameDurably(const std::string& from, const std::string& to);

// Creates `path` and its missing parents with `mode`; an existing directory
// passes. Failure: "mkdir <path>: <os message>"; a path holding a NUL byte
// fails with "invalid argument" (the system would see only the text before
// it).
[[nodiscard]] Status MakeDirs(const std::string& path, mode_t mode = kDirMode);

// Flushes a directory's entries to disk (a no-op where that is not possible,
// and on Windows, where a written-through rename needs no more).
void SyncDir(const std::string& dir);

// Lexical path helpers with forward slashes: Clean removes redundant
// separators, "." and ".." elements and a trailing separator; Dir is all but
// the last element (".", "/" at the top); Join cleans the joined path. On
// Windows a backslash separates too, every separator comes out as "/" (which
// the system takes as well), and a volume name ("C:", "//host/share") stays
// in front untouched: CleanPath("C:\\a\\..\\b") is "C:/b".
std::string CleanPath(std::string_view path);
std::string DirOf(std::string_view path);
std::string BaseOf(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
// `path` made absolute against the current directory and cleaned; returned
// cleaned but as it was when the current directory cannot be had.
std::string AbsolutePath(std::string_view path);

}  // namespace corvane
