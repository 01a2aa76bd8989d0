// The one walk of a directory tree that the capture sweep and the pruner
// share. It runs every few seconds over a tree that may hold hundreds of
// thousands of files, so it reads each directory through its own handle and
// reads an entry's metadata relative to that handle, only when asked.
// A walk keeps no state between calls; concurrent walks are independent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace corvane {

// What one metadata read reports.
struct FileInfo {
  WallTime modified;
  std::int64_t size = 0;
  bool is_dir = false;
};

// One entry met by the walk. Valid only during the callback that receives it.
class WalkEntry {
 public:
  // The walk's root (cleaned) joined with the path below it: "root/a/b.json".
  const std::string& path() const { return path_; }
  // The last path element.
  std::string_view name() const { return name_; }
  // True for a real directory; a symbolic link to one is not a directory.
  bool IsDir() const;
  // The entry's own metadata (a symbolic link is not followed), read once on
  // first use. Failure: "lstat <path>: <os message>".
  [[nodiscard]] Result<FileInfo> Info() const;
  // The metadata of `name` in the same directory as this entry, read through
  // the directory's handle; a symbolic link is followed, as reading the file
  // would. Failure: "stat <dir>/<name>: <os message>" (IsNotExist when absent).
  [[nodiscard]] Result<FileInfo> Sibling(std::string_view name) const;

 private:
  friend class TreeWalker;
  WalkEntry(int dir_fd, const std::string& path, std::string_view name, unsigned char type)
      : dir_fd_(dir_fd), path_(path), name_(name), type_(type) {}
  bool ensureInfo() const;

  int dir_fd_;
  const std::string& path_;
  std::string_view name_;
  mutable unsigned char type_;
  mutable bool info_read_ = false;
  mutable int info_errno_ = 0;
  mutable FileInfo info_{};
};

enum class WalkStep { kContinue, kStop };

// What a walk passed over. A caller that draws conclusions from having seen
// every entry (the settled ledger's watermark) needs to know.
struct WalkReport {
  // Directories below the root that could not be opened or read to the end,
  // other than ones removed while the walk ran.
  std::int64_t unlisted_dirs = 0;
};

using WalkFn = std::function<WalkStep(const WalkEntry&)>;

// Calls `fn` for every entry below `root`, depth first: each directory's
// entries in byte order of their names, a directory reported just before its
// own entries. Symbolic links are never followed. A directory that cannot be
// opened or read, and an entry that cannot be examined, are passed over
// without a word; the walk goes on with the rest. `fn` returning kStop ends
// the walk at once. A missing root is an empty walk.
// Error only when the root exists but cannot be opened as a directory:
// "open <root>: <os message>". `report`, when given, is filled in.
[[nodiscard]] Status Walk(std::string_view root, const WalkFn& fn, WalkReport* report = nullptr);

}  // namespace corvane
