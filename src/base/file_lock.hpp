// An exclusive lock between processes on a lock file: flock on POSIX
// systems, LockFileEx on Windows. The system drops the lock when the holder
// ends in any way, a kill included, so a lock file never goes stale; the
// file itself is left in place (removing it would let a third process lock
// a fresh file beside a holder of the old one).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace corvane {

// "locked by another process": what TryLock reports when someone holds it.
extern const Sentinel ErrLockHeld;

class FileLock {
 public:
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();  // releases the lock

  // Opens or creates `path` (mode 0600) and waits for the lock.
  // Failure: "<op> <path>: <os message>".
  [[nodiscard]] static Result<FileLock> Wait(const std::string& path);
  // The same without waiting: an error wrapping ErrLockHeld when another
  // process holds it.
  [[nodiscard]] static Result<FileLock> TryLock(const std::string& path);

  // Replaces the file's content with `text` (the holder's process id, so
  // that a refused process can say who holds it). Readers see it with
  // ReadLockNote while the lock is held.
  [[nodiscard]] Status WriteNote(const std::string& text);

  // Whether the lock's path still names the file this lock is held on. A
  // lock file removed (or replaced) by hand leaves the lock on a file no
  // other process can open, and a second process could then lock a new one
  // at the path. Always true on Windows, where an open lock file cannot be
  // removed.
  bool StillNamed() const;

  struct Impl;

 private:
  explicit FileLock(std::unique_ptr<Impl> impl);
  static Result<FileLock> acquire(const std::string& path, bool wait);
  static Error HeldError(const std::string& path);
  std::unique_ptr<Impl> impl_;
};

// What the holder wrote with WriteNote; empty when the file cannot be read.
std::string ReadLockNote(const std::string& path);

// This process's id, as a lock's note names it.
std::int64_t OwnProcessId();

// The id of the process that the system's lock table names as holding the
// lock on `path` (Linux's /proc/locks); nullopt where the system does not
// tell (Windows) or nobody holds it. Unlike the note, it cannot be stale.
std::optional<std::int64_t> LockHolder(const std::string& path);

// Hard-links `to` to the file at `from` (which must exist; `to` must not).
// Failure: "link <from> <to>: <os message>".
[[nodiscard]] Status LinkFile(const std::string& from, const std::string& to);

}  // namespace corvane
