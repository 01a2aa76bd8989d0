#include <windows.h>

#include <vector>

#include "base/walk.hpp"
#include "base/win32.hpp"
#include "base/win32_files.hpp"

namespace corvane {

namespace {

// WalkEntry's kind on Windows: what the listing said, never read again.
constexpr unsigned char kOther = 0;
constexpr unsigned char kDir = 1;

bool goneOrNoDir(std::error_code code) {
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

// The stamp is read by path just before the listing, so a change made while
// the listing runs moves the times past it.
bool stampOf(const std::string& dir, DirStamp& stamp) {
  detail::Handle handle(CreateFileW(WidePath(dir).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!handle.valid() || !GetFileInformationByHandle(handle.get(), &info)) return false;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.modified_ns = detail::UnixNanos(info.ftLastWriteTime);
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic)) {
    stamp.changed_ns = detail::UnixNanos(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart));
  }
  return true;
}

}  // namespace

// The path is one buffer that grows and shrinks with the depth; each
// directory's listing lives until its entries are walked.
class TreeWalker {
 public:
  TreeWalker(const WalkFn& fn, WalkReport& report, DirMemo* memo)
      : fn_(fn), report_(report), memo_(memo) {}

  Status Run(std::string_view root) {
    path_ = CleanPath(root);
    // The root itself is followed when it is a link, as on POSIX systems.
    auto info = StatPath(path_);
    if (!info) {
      if (IsNotExist(info.error())) return {};
      return Fail(PathError("open", path_, FindCode(info.error())));
    }
    if (!info->is_dir) {
      return Fail(PathError("open", path_, std::make_error_code(std::errc::not_a_directory)));
    }
    // Paths below "." read "a/b" rather than "./a/b", as a lexical join gives.
    if (path_ == ".") path_.clear();
    walkDir();
    return {};
  }

 private:
  std::string dirPath() const { return path_.empty() ? std::string(".") : path_; }

  // Walks the directory at path_; false when the callback stopped.
  bool walkDir() {
    if (memo_ == nullptr) return listAndWalk().go_on;
    DirStamp stamp;
    const bool stamped = stampOf(dirPath(), stamp);
    if (const DirOutline* outline = memo_->Enter(path_, stamped ? &stamp : nullptr)) {
      const bool go_on = walkOutline(*outline);
      memo_->Leave(go_on);
      return go_on;
    }
    const Listed listed = listAndWalk();
    memo_->Leave(listed.whole && listed.go_on);
    return listed.go_on;
  }

  struct Listed {
    bool go_on = true;
    bool whole = false;
  };

  Listed listAndWalk() {
    std::vector<detail::FoundEntry> entries;
    const detail::ListOutcome outcome = detail::FindEntries(dirPath(), entries);
    if (outcome.open_error) {
      // Removed while the walk ran is no gap in what it saw.
      if (!goneOrNoDir(outcome.open_error)) unlisted();
      return {};
    }
    if (outcome.read_error) unlisted();
    Listed result{.go_on = true, .whole = !outcome.read_error};
    const std::size_t path_mark = path_.size();
    for (std::size_t i = 0; i < entries.size() && result.go_on; ++i) {
      result.go_on = visit(path_mark, entries[i].name, &entries[i]);
    }
    path_.resize(path_mark);
    return result;
  }

  // Passes through a directory by its outline: only its subdirectories.
  bool walkOutline(const DirOutline& outline) {
    const std::size_t path_mark = path_.size();
    bool go_on = true;
    for (std::size_t i = 0; i < outline.size() && go_on; ++i) {
      if (outline[i].empty()) {
        go_on = memo_->PassOthers() == WalkStep::kContinue;
      } else {
        go_on = visit(path_mark, outline[i], nullptr);
      }
    }
    path_.resize(path_mark);
    return go_on;
  }

  // Reports one entry and descends into it when it is a directory; `found`
  // is null for a subdirectory named by an outline. False when the callback
  // stopped.
  bool visit(std::size_t path_mark, std::string_view name, const detail::FoundEntry* found) {
    path_.resize(path_mark);
    if (!path_.empty() && path_.back() != '/') path_ += '/';
    path_.append(name);
    const bool dir = found == nullptr || detail::IsRealDir(found->attributes);
    WalkEntry entry(-1, path_, name, dir ? kDir : kOther);
    if (found != nullptr) {
      entry.info_ = found->info;
      entry.info_read_ = true;
    }
    if (fn_(entry) == WalkStep::kStop) return false;
    if (!dir) return true;
    return walkDir();
  }

  // Counts the directory at path_ as one that could not be listed.
  void unlisted() {
    if (report_.unlisted_dirs++ == 0) report_.first_unlisted = dirPath();
  }

  const WalkFn& fn_;
  WalkReport& report_;
  DirMemo* memo_;
  std::string path_;
};

bool WalkEntry::ensureInfo() const {
  if (!info_read_) {
    auto info = StatPath(path_, Links::kNoFollow);
    if (!info) return false;
    info_ = *info;
    info_read_ = true;
  }
  return true;
}

bool WalkEntry::IsDir() const { return type_ == kDir; }

Result<FileInfo> WalkEntry::Info() const {
  if (ensureInfo()) return info_;
  // Read again for its error: the listing gives every entry's metadata, so
  // only an outlined directory ever gets here.
  return StatPath(path_, Links::kNoFollow);
}

Result<FileInfo> WalkEntry::Sibling(std::string_view name) const {
  const std::string_view dir = std::string_view(path_).substr(0, path_.size() - name_.size());
  const std::string path = std::string(dir).append(name);
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return Fail(PathError("stat", path, std::make_error_code(std::errc::invalid_argument)));
  }
  return StatPath(path);
}

Status Walk(std::string_view root, const WalkFn& fn, WalkReport* report, DirMemo* memo) {
  WalkReport ignored;
  return TreeWalker(fn, report != nullptr ? *report : ignored, memo).Run(root);
}

}  // namespace corvane
