/*
 * Tells the current process's id and whether another process still runs, through process handles
 * on Windows and signal 0 elsewhere.
 */
#include "base/process_id.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <limits>

namespace corvane {

#ifdef _WIN32

std::int64_t CurrentProcessID() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

bool ProcessAlive(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<DWORD>::max()) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process can still be opened while a handle to it remains, so the zero-length wait
  // decides: a timeout means it has not ended.
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

#else

std::int64_t CurrentProcessID() { return static_cast<std::int64_t>(::getpid()); }

bool ProcessAlive(std::int64_t pid) {
  // To kill, 0 and negative ids mean process groups, so they must not reach it.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 only asks whether the process exists; EPERM means it does,
  // under another account.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

#endif

}  // namespace corvane
