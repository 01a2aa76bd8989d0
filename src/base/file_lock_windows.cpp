/*
 * Implements the lock with LockFileEx on one byte of an open file, whose handle the FileLock owns
 * through its Impl. The note is written through the same handle at the start of the file, well
 * clear of the locked byte. Failures carry the Win32 code, except that a lock held elsewhere
 * becomes the shared "held" error.
 */
#include <windows.h>

#include "base/file_lock.hpp"
#include "base/files.hpp"
#include "base/win32.hpp"
#include "base/win32_files.hpp"

namespace corvane {

namespace {

// The lock covers one byte far past the note, so that the note stays
// readable by others while the lock is held (Windows locks are mandatory
// for the bytes they cover).
constexpr DWORD kLockOffsetHigh = 1;

// A high part of 1 puts the byte at offset 4 GiB. Locking a range beyond the end of a file is
// allowed and does not make the file grow.
OVERLAPPED LockRange() {
  OVERLAPPED range{};
  range.OffsetHigh = kLockOffsetHigh;
  return range;
}

}  // namespace

struct FileLock::Impl {
  std::string path;
  HANDLE file = INVALID_HANDLE_VALUE;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Closing the handle releases the lock.
  ~Impl() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

bool FileLock::StillNamed() const { return true; }

Result<FileLock> FileLock::acquire(const std::string& path, bool wait) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // All sharing is allowed so that a second process can open the file and read the note; exclusion
  // comes from the byte lock alone. OPEN_ALWAYS creates the file if it is missing and keeps its
  // content otherwise.
  impl->file = CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->file == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, LastWin32Error()));
  OVERLAPPED range = LockRange();
  // Without the fail-immediately flag the call blocks until the lock is free, as the handle was
  // not opened for overlapped use.
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!LockFileEx(impl->file, flags, 0, 1, 0, &range)) {
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return Fail(HeldError(path));
    return Fail(PathError("lock", path, LastWin32Error()));
  }
  return FileLock(std::move(impl));
}

Status FileLock::WriteNote(const std::string& text) {
  LARGE_INTEGER zero{};
  DWORD written = 0;
  // The order matters: moving to the start and setting the end there empties the file, and the
  // write then begins at offset 0.
  if (!SetFilePointerEx(impl_->file, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(impl_->file) ||
      !::WriteFile(impl_->file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    return Fail(PathError("write", impl_->path, LastWin32Error()));
  }
  return {};
}

std::int64_t OwnProcessId() { return GetCurrentProcessId(); }

// Windows names no holder of a byte-range lock.
std::optional<std::int64_t> LockHolder(const std::string&) { return std::nullopt; }

Status LinkFile(const std::string& from, const std::string& to) {
  // CreateHardLinkW takes the new name first and the existing file second, the reverse of this
  // function's parameters.
  if (!CreateHardLinkW(WidePath(to).c_str(), WidePath(from).c_str(), nullptr)) {
    const auto code = LastWin32Error();
    return Fail(Error::FromCode(fmt::format("link {} {}: {}", from, to, OsMessage(code)), code));
  }
  return {};
}

}  // namespace corvane
