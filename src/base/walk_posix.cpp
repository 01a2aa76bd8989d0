#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/files_platform.hpp"
#include "base/walk.hpp"

namespace corvane {

namespace {

std::error_code ErrnoCode(int err) { return {err, std::system_category()}; }

DirStamp StampOf(const struct stat& st) {
  return DirStamp{
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .modified_ns =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      .changed_ns =
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
  };
}

}  // namespace

// Names of every directory on the current branch live in one arena, each
// NUL-terminated so it can be handed to the *at calls as it is; the path is
// one buffer that grows and shrinks with the depth. A settled tree is walked
// without an allocation per entry once these buffers have grown.
class TreeWalker {
 public:
  TreeWalker(const WalkFn& fn, WalkReport& report, DirMemo* memo)
      : fn_(fn), report_(report), memo_(memo) {}

  Status Run(std::string_view root) {
    path_ = CleanPath(root);
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return {};
      return Fail(PathError("open", path_, ErrnoCode(errno)));
    }
    // Paths below "." read "a/b" rather than "./a/b", as a lexical join gives.
    if (path_ == ".") path_.clear();
    walkDir(fd);
    return {};
  }

 private:
  struct Item {
    std::size_t offset;
    std::size_t len;
    unsigned char type;
  };

  std::string_view nameOf(const Item& item) const {
    return std::string_view(names_.data() + item.offset, item.len);
  }

  // Reads the directory's names and sorts them. Entries read before a
  // listing error are still walked.
  void list(DIR* dir) {
    const std::size_t first = items_.size();
    errno = 0;
    while (const dirent* de = ::readdir(dir)) {
      const std::size_t len = std::strlen(de->d_name);
      if ((len == 1 && de->d_name[0] == '.') ||
          (len == 2 && de->d_name[0] == '.' && de->d_name[1] == '.')) {
        continue;
      }
      items_.push_back(Item{names_.size(), len, de->d_type});
      names_.append(de->d_name, len + 1);
    }
    if (errno != 0 && errno != ENOENT) unlisted();
    std::sort(items_.begin() + static_cast<std::ptrdiff_t>(first), items_.end(),
              [this](const Item& a, const Item& b) { return nameOf(a) < nameOf(b); });
  }

  // Walks the directory open as `fd` (owned); false when the callback stopped.
  bool walkDir(int fd) {
    if (memo_ == nullptr) return listAndWalk(fd).go_on;
    struct stat st {};
    DirStamp stamp;
    const bool stamped = ::fstat(fd, &st) == 0;
    if (stamped) stamp = StampOf(st);
    // Stamped before the listing: a change made while it runs moves the
    // times past the stamp, so it is never mistaken for the state listed.
    if (const DirOutline* outline = memo_->Enter(path_, stamped ? &stamp : nullptr)) {
      const bool go_on = walkOutline(fd, *outline);
      memo_->Leave(go_on);
      return go_on;
    }
    const Listed listed = listAndWalk(fd);
    memo_->Leave(listed.whole && listed.go_on);
    return listed.go_on;
  }

  struct Listed {
    bool go_on = true;
    bool whole = false;
  };

  Listed listAndWalk(int fd) {
    // Closed on every way out, an exception from a visitor included.
    const std::unique_ptr<DIR, int (*)(DIR*)> owner(::fdopendir(fd), &::closedir);
    DIR* dir = owner.get();
    if (dir == nullptr) {
      unlisted();
      ::close(fd);
      return {};
    }
    const std::size_t names_mark = names_.size();
    const std::size_t items_mark = items_.size();
    const std::size_t path_mark = path_.size();
    const std::int64_t unlisted_before = report_.unlisted_dirs;
    list(dir);
    Listed result{.go_on = true, .whole = report_.unlisted_dirs == unlisted_before};
    const std::size_t items_end = items_.size();
    const int dir_fd = ::dirfd(dir);
    for (std::size_t i = items_mark; i < items_end && result.go_on; ++i) {
      const Item item = items_[i];
      result.go_on = visit(dir_fd, path_mark, nameOf(item), item.type);
    }
    path_.resize(path_mark);
    names_.resize(names_mark);
    items_.resize(items_mark);
    return result;
  }

  // Passes through a directory by its outline: only its subdirectories.
  bool walkOutline(int fd, const DirOutline& outline) {
    const std::size_t path_mark = path_.size();
    bool go_on = true;
    for (std::size_t i = 0; i < outline.size() && go_on; ++i) {
      if (outline[i].empty()) {
        go_on = memo_->PassOthers() == WalkStep::kContinue;
      } else {
        go_on = visit(fd, path_mark, outline[i], DT_DIR);
      }
    }
    ::close(fd);
    path_.resize(path_mark);
    return go_on;
  }

  // Reports one entry of the directory open as `dir_fd` and descends into
  // it when it is a directory; false when the callback stopped.
  bool visit(int dir_fd, std::size_t path_mark, std::string_view name, unsigned char type) {
    path_.resize(path_mark);
    if (!path_.empty() && path_.back() != '/') path_ += '/';
    path_.append(name);
    WalkEntry entry(dir_fd, path_, name, type);
    if (fn_(entry) == WalkStep::kStop) return false;
    if (!entry.IsDir()) return true;
    // Names in the arena and in outlines are NUL-terminated.
    const int sub = ::openat(dir_fd, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) return walkDir(sub);
    if (errno != ENOENT && errno != ENOTDIR) unlisted();
    return true;
  }

  // Counts the directory at path_ as one that could not be listed.
  void unlisted() {
    if (report_.unlisted_dirs++ == 0) report_.first_unlisted = path_;
  }

  const WalkFn& fn_;
  WalkReport& report_;
  DirMemo* memo_;
  std::string path_;
  std::string names_;
  std::vector<Item> items_;
};

bool WalkEntry::ensureInfo() const {
  if (!info_read_) {
    info_read_ = true;
    struct stat st {};
    if (::fstatat(dir_fd_, name_.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      info_errno_ = errno;
    } else {
      info_ = detail::InfoOfStat(st);
    }
  }
  return info_errno_ == 0;
}

bool WalkEntry::IsDir() const {
  if (type_ == DT_DIR) return true;
  if (type_ != DT_UNKNOWN) return false;
  return ensureInfo() && info_.is_dir;
}

Result<FileInfo> WalkEntry::Info() const {
  if (!ensureInfo()) return Fail(PathError("lstat", path_, ErrnoCode(info_errno_)));
  return info_;
}

Result<FileInfo> WalkEntry::Sibling(std::string_view name) const {
  // A stack copy for the terminating NUL keeps the lookup free of allocation.
  char buf[NAME_MAX + 1];
  int err = 0;
  if (name.find('/') != std::string_view::npos) {
    err = EINVAL;
  } else if (name.size() > NAME_MAX) {
    err = ENAMETOOLONG;
  } else {
    std::memcpy(buf, name.data(), name.size());
    buf[name.size()] = '\0';
    struct stat st {};
    if (::fstatat(dir_fd_, buf, &st, 0) == 0) return detail::InfoOfStat(st);
    err = errno;
  }
  const std::string_view dir = std::string_view(path_).substr(0, path_.size() - name_.size());
  return Fail(PathError("stat", std::string(dir).append(name), ErrnoCode(err)));
}

Status Walk(std::string_view root, const WalkFn& fn, WalkReport* report, DirMemo* memo) {
  WalkReport ignored;
  return TreeWalker(fn, report != nullptr ? *report : ignored, memo).Run(root);
}

}  // namespace corvane
