/*
 * Holds the parts of the file lock that do not depend on the system: both public ways of locking
 * lead to acquire(), and reading the note turns a failure into empty text.
 */
#include "base/file_lock.hpp"

#include "base/files.hpp"

namespace corvane {

const Sentinel ErrLockHeld{"locked by another process"};

Result<FileLock> FileLock::Wait(const std::string& path) { return acquire(path, true); }
Result<FileLock> FileLock::TryLock(const std::string& path) { return acquire(path, false); }

Error FileLock::HeldError(const std::string& path) {
  return Error::Joined(fmt::format("{}: {}", path, ErrLockHeld.text), {Error(ErrLockHeld)});
}

std::string ReadLockNote(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : std::string();
}

}  // namespace corvane
