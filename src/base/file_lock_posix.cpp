/*
 * Implements the lock with flock on a descriptor that the FileLock owns through its Impl, so
 * destroying or replacing the object closes it. Acquiring opens the file, locks it, and then
 * checks that the path still leads to the locked file, starting over if not. The note is written
 * through that same descriptor. Finding a holder does not need a FileLock: it matches the file's
 * device and inode against the kernel's lock table.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/file_lock.hpp"
#include "base/files.hpp"

namespace corvane {

namespace {

// Reads errno, so it must be called before anything else that could change it.
std::error_code LastError() { return {errno, std::generic_category()}; }

}  // namespace

struct FileLock::Impl {
  std::string path;
  int fd = -1;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Closing the only descriptor releases the lock.
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::acquire(const std::string& path, bool wait) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // A flock belongs to the open file, which an inherited descriptor would share; O_CLOEXEC keeps a
  // program started by this process from prolonging the lock. O_NOFOLLOW makes the open fail when
  // the last element of the path is a symbolic link.
  impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kDataFileMode);
  if (impl->fd < 0) return Fail(PathError("open", path, LastError()));
  for (;;) {
    if (::flock(impl->fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) break;
    // A signal can interrupt the wait without the lock having been taken, so the call is repeated.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fail(HeldError(path));
    return Fail(PathError("lock", path, LastError()));
  }
  FileLock lock(std::move(impl));
  // Removed by its holder's guard (or by hand) between the open and the
  // lock: this lock is on a file nobody else can reach; lock the one there now.
  if (!lock.StillNamed()) return acquire(path, wait);
  return lock;
}

// Device and inode together identify a file. lstat is used for the path, so a symbolic link put
// there counts as a different file even if it leads to the locked one.
bool FileLock::StillNamed() const {
  struct stat held {};
  struct stat named {};
  if (::fstat(impl_->fd, &held) != 0) return true;  // cannot tell: assume so
  if (::lstat(impl_->path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Status FileLock::WriteNote(const std::string& text) {
  // Without the truncation a shorter note would keep the tail of the older one: "42" and a newline
  // over "4242" would leave a stray "2" line.
  if (::ftruncate(impl_->fd, 0) != 0) return Fail(PathError("truncate", impl_->path, LastError()));
  const ssize_t n = ::pwrite(impl_->fd, text.data(), text.size(), 0);
  if (n < 0) return Fail(PathError("write", impl_->path, LastError()));
  // A short write sets no errno, so it is reported as an I/O error.
  if (static_cast<std::size_t>(n) != text.size()) {
    return Fail(PathError("write", impl_->path, std::make_error_code(std::errc::io_error)));
  }
  return {};
}

std::int64_t OwnProcessId() { return ::getpid(); }

std::optional<std::int64_t> LockHolder(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  auto table = ReadFile("/proc/locks");
  if (!table) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953840 0 EOF"; a waiter's line
  // has "->" after the number and holds nothing.
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(info.st_dev), minor(info.st_dev),
                                       static_cast<std::uint64_t>(info.st_ino));
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, device;
    std::int64_t pid = 0;
    // For a waiter the second field is "->", so this test drops it along with locks of other
    // kinds.
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> device)) continue;
    if (device == file && pid > 0) return pid;
  }
  return std::nullopt;
}

Status LinkFile(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    // Saved first, because building the message could change errno.
    const auto code = LastError();
    return Fail(Error::FromCode(fmt::format("link {} {}: {}", from, to, OsMessage(code)), code));
  }
  return {};
}

}  // namespace corvane
