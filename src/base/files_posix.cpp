/*
 * Carries out file reading, writing, renaming, listing and metadata queries through POSIX system
 * calls. Functions that return a Status or Result report a failure with the operation, the path
 * and the errno cause. Whole-file writes meet in writeFresh, which clears the name, creates the
 * file exclusively and flushes it only on request; a durable rename then flushes the target's
 * directory. Descriptors and directory streams sit in local owners, so an early error return still
 * releases them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/files_platform.hpp"
#include "base/files_unsynced.hpp"

namespace corvane {

namespace {

// Call this straight after the failing system call, because a later call may overwrite errno.
std::error_code LastError() { return {errno, std::generic_category()}; }

// Closes the descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // Close() leaves -1 behind, so a descriptor closed explicitly is not closed again here, when
    // its number may already belong to another file.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result, which for writes can carry an error.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

class DirHandle {
 public:
  explicit DirHandle(DIR* d) : d_(d) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() {
    if (d_ != nullptr) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

}  // namespace

namespace detail {

FileInfo InfoOfStat(const struct stat& st) {
  const auto wall = [](const struct timespec& ts) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  };
  return FileInfo{
      .modified = wall(st.st_mtim),
      .changed = wall(st.st_ctim),
      .size = static_cast<std::int64_t>(st.st_size),
      .is_dir = S_ISDIR(st.st_mode),
  };
}

// The process umask can clear bits of mode, and an entry that already exists comes back as an
// error rather than as success.
std::error_code MakeOneDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  return LastError();
}

}  // namespace detail

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, LastError()));
  std::string data;
  char buf[65536];
  for (;;) {
    // A directory opens read-only without complaint, so its error arises here and is reported as
    // "read". A short read is normal; only zero means the end.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, LastError()));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

namespace {

Status writeFresh(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  // A stale file is removed, and so is a link planted at the name (the link,
  // not its target). What cannot be removed makes the exclusive open fail.
  ::unlink(path.c_str());
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(PathError("open", path, LastError()));
  const char* p = data.data();
  std::size_t left = data.size();
  // write may take fewer bytes than offered: if it takes 4 of 10, the next call gets p + 4 and a
  // length of 6. Empty data skips the loop and still leaves an empty file.
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, LastError()));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The flush needs the open descriptor, so it comes before the close. A failure at any step after
  // the open leaves the file at path; nothing here removes it.
  if (sync && ::fsync(fd.get()) != 0) return Fail(PathError("sync", path, LastError()));
  if (fd.Close() != 0) return Fail(PathError("close", path, LastError()));
  return {};
}

}  // namespace

Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  return writeFresh(path, data, mode, true);
}

Status WriteFileFresh(const std::string& path, std::string_view data, mode_t mode) {
  return writeFresh(path, data, mode, false);
}

void SyncDir(const std::string& dir) {
  // An empty name means the current directory. Failures to open or flush are dropped, so callers
  // get no sign of them.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

Status RenamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const auto code = LastError();
    return Fail(Error::FromCode(fmt::format("rename {} {}: {}", from, to, OsMessage(code)), code));
  }
  return {};
}

Status RenameDurably(const std::string& from, const std::string& to) {
  // The flush has to follow the rename, since it is what brings the changed directory entry to
  // disk.
  if (auto renamed = RenamePath(from, to); !renamed) return renamed;
  SyncDir(DirOf(to));
  return {};
}

Result<FileInfo> StatPath(const std::string& path, Links links) {
  struct stat st {};
  const bool follow = links == Links::kFollow;
  // lstat describes the link itself, so a link to a directory gives is_dir false unless links are
  // followed.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return Fail(PathError(follow ? "stat" : "lstat", path, LastError()));
  }
  return detail::InfoOfStat(st);
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(PathError("remove", path, LastError()));
  return {};
}

Status SetFileMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path, LastError()));
  return {};
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DirHandle d(::opendir(dir.c_str()));
  if (d.get() == nullptr) return Fail(PathError("open", dir, LastError()));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Without this reset an old errno value would pass for a read error.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdir", dir, LastError()));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string AbsolutePath(std::string_view path) {
  if (path.starts_with('/')) return CleanPath(path);
  std::string here(4096, '\0');
  // When the working directory is unavailable or does not fit in the buffer with its terminator,
  // the result is cleaned but stays relative.
  if (::getcwd(here.data(), here.size()) == nullptr) return CleanPath(path);
  here.resize(std::char_traits<char>::length(here.c_str()));
  return JoinPath(here, path);
}

}  // namespace corvane
