#include "base/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/files.hpp"

namespace corvane {

namespace {

std::error_code ErrnoCode(int err) { return {err, std::system_category()}; }

FileInfo InfoOf(const struct stat& st) {
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return FileInfo{
      .modified = WallTime(std::chrono::duration_cast<WallTime::duration>(since_epoch)),
      .size = static_cast<std::int64_t>(st.st_size),
      .is_dir = S_ISDIR(st.st_mode),
  };
}

}  // namespace

// Names of every directory on the current branch live in one arena, each
// NUL-terminated so it can be handed to the *at calls as it is; the path is
// one buffer that grows and shrinks with the depth. A settled tree is walked
// without an allocation per entry once these buffers have grown.
class TreeWalker {
 public:
  TreeWalker(const WalkFn& fn, WalkReport& report) : fn_(fn), report_(report) {}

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
    if (errno != 0 && errno != ENOENT) ++report_.unlisted_dirs;
    std::sort(items_.begin() + static_cast<std::ptrdiff_t>(first), items_.end(),
              [this](const Item& a, const Item& b) { return nameOf(a) < nameOf(b); });
  }

  // Walks the directory open as `fd` (owned); false when the callback stopped.
  bool walkDir(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ++report_.unlisted_dirs;
      ::close(fd);
      return true;
    }
    const std::size_t names_mark = names_.size();
    const std::size_t items_mark = items_.size();
    const std::size_t path_mark = path_.size();
    list(dir);
    const std::size_t items_end = items_.size();
    const int dir_fd = ::dirfd(dir);
    bool go_on = true;
    for (std::size_t i = items_mark; i < items_end && go_on; ++i) {
      const Item item = items_[i];
      path_.resize(path_mark);
      if (!path_.empty() && path_.back() != '/') path_ += '/';
      path_.append(nameOf(item));
      WalkEntry entry(dir_fd, path_, nameOf(item), item.type);
      if (fn_(entry) == WalkStep::kStop) {
        go_on = false;
      } else if (entry.IsDir()) {
        const int sub =
            ::openat(dir_fd, nameOf(item).data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          go_on = walkDir(sub);
        } else if (errno != ENOENT && errno != ENOTDIR) {
          ++report_.unlisted_dirs;
        }
      }
    }
    ::closedir(dir);
    path_.resize(path_mark);
    names_.resize(names_mark);
    items_.resize(items_mark);
    return go_on;
  }

  const WalkFn& fn_;
  WalkReport& report_;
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
      info_ = InfoOf(st);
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
    if (::fstatat(dir_fd_, buf, &st, 0) == 0) return InfoOf(st);
    err = errno;
  }
  const std::string_view dir = std::string_view(path_).substr(0, path_.size() - name_.size());
  return Fail(PathError("stat", std::string(dir).append(name), ErrnoCode(err)));
}

Status Walk(std::string_view root, const WalkFn& fn, WalkReport* report) {
  WalkReport ignored;
  return TreeWalker(fn, report != nullptr ? *report : ignored).Run(root);
}

}  // namespace corvane
