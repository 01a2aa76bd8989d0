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
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace corvane {

// One entry met by the walk. Valid only during the callback that receives it.
class WalkEntry {
 public:
  // The walk's root (cleaned) joined with the path below it: "root/a/b.json".
  const std::string& path() const { return path_; }
  // The last path element.
  std::string_view name() const { return name_; }
  // True for a real directory; a symbolic link to one (on Windows any
  // reparse point: a link or a junction) is not a directory.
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
  std::string first_unlisted;  // the path of the first of them
};

using WalkFn = std::function<WalkStep(const WalkEntry&)>;

// A directory's identity and the times that move when its entries change,
// read through its open handle just before it is listed. On Windows: the
// volume serial number, the file index, the last write time and the change
// time (0 where the file system keeps none).
struct DirStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;  // since the epoch, as the file system keeps it
  std::int64_t changed_ns = 0;   // the inode's change time
  bool operator==(const DirStamp&) const = default;
};

// Enough of a listing to pass through a directory again without reading it:
// its subdirectory names in byte order, and an empty name wherever a run of
// entries the memo's owner cares about fell between them.
using DirOutline = std::vector<std::string>;

// Lets a walk pass over directories whose entries cannot have changed since
// an earlier walk. Calls come in nesting order: Enter for every directory
// the walk reaches (the root included), then its entries, then Leave.
class DirMemo {
 public:
  virtual ~DirMemo() = default;
  // `stamp` is null when it could not be read. Returns the outline to walk
  // in place of a listing, or null to list the directory. An outline must
  // stay valid until the matching Leave.
  virtual const DirOutline* Enter(const std::string& path, const DirStamp* stamp) = 0;
  // An outline's empty name is reached; kStop ends the walk there.
  virtual WalkStep PassOthers() = 0;
  // The directory last entered is done; `whole` when it was listed to the
  // end (or outlined) and the walk was not stopped inside it.
  virtual void Leave(bool whole) = 0;
};

// Calls `fn` for every entry below `root`, depth first: each directory's
// entries in byte order of their names, a directory reported just before its
// own entries. Symbolic links are never followed. A directory that cannot be
// opened or read, and an entry that cannot be examined, are passed over
// without a word; the walk goes on with the rest. `fn` returning kStop ends
// the walk at once. A missing root is an empty walk.
// Error only when the root exists but cannot be opened as a directory:
// "open <root>: <os message>". `report`, when given, is filled in; `memo`,
// when given, may stand in for listings. A directory passed through by its
// outline reports its subdirectories to `fn` and nothing else.
[[nodiscard]] Status Walk(std::string_view root, const WalkFn& fn, WalkReport* report = nullptr,
                          DirMemo* memo = nullptr);

}  // namespace corvane
