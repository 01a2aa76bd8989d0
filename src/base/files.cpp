#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace corvane {

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// Closes the descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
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

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, LastError()));
  std::string data;
  char buf[65536];
  for (;;) {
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

Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  // A stale file is removed, and so is a link planted at the name (the link,
  // not its target). What cannot be removed makes the exclusive open fail.
  ::unlink(path.c_str());
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(PathError("open", path, LastError()));
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, LastError()));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", path, LastError()));
  if (fd.Close() != 0) return Fail(PathError("close", path, LastError()));
  return {};
}

void SyncDir(const std::string& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

Status RenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const auto code = LastError();
    return Fail(Error::FromCode(fmt::format("rename {} {}: {}", from, to, OsMessage(code)), code));
  }
  SyncDir(DirOf(to));
  return {};
}

namespace {

// The partial file's write, then its rename; `renaming` tells which failed.
Status replaceVia(const std::string& path, std::string_view data, mode_t mode, bool& renaming) {
  const std::string partial = path + ".partial";
  renaming = false;
  if (auto written = WriteFileSynced(partial, data, mode); !written) {
    ::unlink(partial.c_str());
    return written;
  }
  renaming = true;
  return RenameDurably(partial, path);
}

}  // namespace

Status WriteFileDurably(const std::string& path, std::string_view data, mode_t mode) {
  bool renaming = false;
  auto replaced = replaceVia(path, data, mode, renaming);
  if (replaced) return {};
  if (renaming) return Fail(Wrap(replaced.error(), "replacing {}", path));
  return Fail(Wrap(replaced.error(), "writing {}.partial", path));
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  bool renaming = false;
  return replaceVia(path, data, mode, renaming);
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.find('\0') != std::string::npos) {
    return Fail(PathError("mkdir", path, std::make_error_code(std::errc::invalid_argument)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, std::make_error_code(std::errc::not_a_directory)));
  }
  // The parent is the text before the last element, not its cleaned form:
  // "a/b/../c" needs "a/b" to exist before ".." can be walked through.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t cut = path.rfind('/', end - 1);
  if (cut != std::string::npos && cut > 0) {
    while (cut > 1 && path[cut - 1] == '/') --cut;
    if (auto made = MakeDirs(path.substr(0, cut), mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const auto code = LastError();
    // Made meanwhile by someone else is fine; a link to nowhere is not.
    if (code != std::errc::file_exists || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(PathError("mkdir", path, code));
    }
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string DirOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace corvane
