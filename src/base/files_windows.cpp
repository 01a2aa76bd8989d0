/*
 * Carries out the same file operations as the POSIX backend through Win32 calls, with UTF-8 paths
 * widened on the way in and names narrowed on the way out. Mode bits become access lists that are
 * handed over when a file or directory is created. Errors keep the POSIX operation names, and
 * whenDirectory corrects the cause where Windows only says access denied. FindEntries gathers
 * names and metadata in one pass, and ListDir keeps just the names. File contents go through
 * writeFresh, while both renames share moveFile and differ only in the write-through flag.
 */
#include <windows.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/files_platform.hpp"
#include "base/files_unsynced.hpp"
#include "base/win32.hpp"
#include "base/win32_files.hpp"

namespace corvane {

using detail::Handle;

namespace detail {

std::int64_t UnixNanos(std::uint64_t ticks) {
  // 100 ns ticks from 1601-01-01 to 1970-01-01.
  constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000;
  // The epoch is subtracted before scaling to nanoseconds: 10,000,000 ticks past it, which is one
  // second, give 1,000,000,000.
  return (static_cast<std::int64_t>(ticks) - kEpochTicks) * 100;
}

std::int64_t UnixNanos(const FILETIME& time) {
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return UnixNanos((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// The changed field carries the creation time here, while the POSIX backend fills it with the
// inode change time. The size is joined from two halves: high 1 and low 5 give 4,294,967,301
// bytes.
FileInfo InfoOf(DWORD attributes, DWORD size_high, DWORD size_low, const FILETIME& written,
                const FILETIME& created) {
  return FileInfo{
      .modified = WallTime(std::chrono::duration_cast<WallTime::duration>(
          std::chrono::nanoseconds(UnixNanos(written)))),
      .changed = WallTime(std::chrono::duration_cast<WallTime::duration>(
          std::chrono::nanoseconds(UnixNanos(created)))),
      .size = static_cast<std::int64_t>((static_cast<std::uint64_t>(size_high) << 32) | size_low),
      .is_dir = IsRealDir(attributes),
  };
}

ListOutcome FindEntries(const std::string& dir, std::vector<FoundEntry>& out) {
  // Entries are appended to out, so this marks where the new ones begin; only those are sorted at
  // the end.
  const std::size_t first = out.size();
  const std::wstring pattern = WidePath(dir.empty() ? std::string("*") : dir + "/*");
  WIN32_FIND_DATAW data;
  HANDLE found = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
  ListOutcome outcome;
  if (found == INVALID_HANDLE_VALUE) {
    // A directory with no entries at all (a drive's root) matches nothing.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return outcome;
    // A failure to start the search goes into open_error and one midway into read_error, which
    // lets ListDir name the step that failed.
    outcome.open_error = LastWin32Error();
    return outcome;
  }
  do {
    const std::wstring_view name = data.cFileName;
    // In a do-while loop, continue jumps to the condition, so skipping these two names still
    // fetches the next entry.
    if (name == L"." || name == L"..") continue;
    out.push_back(FoundEntry{
        .name = Narrow(name),
        .info = InfoOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                       data.ftLastWriteTime, data.ftCreationTime),
        .attributes = data.dwFileAttributes,
    });
  } while (FindNextFileW(found, &data));
  // The loop ends on any failure of FindNextFileW, and only the last error tells the normal end
  // from a real one. It is read before FindClose can change it. After a real error, the entries
  // found so far remain in out.
  if (GetLastError() != ERROR_NO_MORE_FILES) outcome.read_error = LastWin32Error();
  FindClose(found);
  // std::string compares bytes as unsigned values, so the order is that of the UTF-8 names: "B"
  // (0x42) comes before "a" (0x61).
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
            [](const FoundEntry& a, const FoundEntry& b) { return a.name < b.name; });
  return outcome;
}

std::error_code MakeOneDir(const std::string& path, mode_t mode) {
  // Declared before the security object built from its raw pointer, so it is destroyed after it.
  AclPtr acl;
  if (auto err = MakeAccessList(mode, /*container=*/true, acl)) return err;
  ProtectedSecurity security(acl.get());
  if (CreateDirectoryW(WidePath(path).c_str(), security.get())) return {};
  return LastWin32Error();
}

}  // namespace detail

namespace {

// Windows refuses to open, remove or replace a directory with "access denied";
// the POSIX backend's "is a directory" says what is really wrong.
std::error_code whenDirectory(std::error_code code, const std::string& path) {
  if (code != std::errc::permission_denied) return code;
  // The entry itself is examined, not a link's target. If this lookup fails too, the original code
  // is returned unchanged.
  auto info = StatPath(path, Links::kNoFollow);
  if (info && info->is_dir) return std::make_error_code(std::errc::is_a_directory);
  return code;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // Sharing read, write and delete lets others go on using, renaming or removing the file while it
  // is being read.
  Handle file(CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    // A directory opens on POSIX systems and fails at the read: say the same.
    const auto code = whenDirectory(LastWin32Error(), path);
    return Fail(PathError(code == std::errc::is_a_directory ? "read" : "open", path, code));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // The leading :: selects the Win32 function; without it the name would find this namespace's
    // own ReadFile. Success with zero bytes marks the end of the file.
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      return Fail(PathError("read", path, LastWin32Error()));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

namespace {

Status writeFresh(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  const std::wstring wide = WidePath(path);
  detail::AclPtr acl;
  // The access list is prepared before anything is deleted, so a failure here leaves whatever
  // stands at path untouched.
  if (auto err = detail::MakeAccessList(mode, /*container=*/false, acl)) {
    return Fail(PathError("open", path, err));
  }
  detail::ProtectedSecurity security(acl.get());
  // A stale file is removed, and so is a link planted at the name (the link,
  // not its target). Whatever is left makes CREATE_NEW fail, and the open
  // never passes through a reparse point at the name.
  DeleteFileW(wide.c_str());
  // Share mode 0 keeps others from opening the file until the handle is closed. The access list
  // takes effect at creation, so there is no moment when the file exists without it.
  Handle file(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return Fail(PathError("open", path, LastWin32Error()));
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes 1, 1 and 0.5. Without the cap, exactly 4 GiB would be cast to a length of 0.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file.get(), p, chunk, &n, nullptr)) {
      return Fail(PathError("write", path, LastWin32Error()));
    }
    p += n;
    left -= n;
  }
  // The flush needs the open handle. An error here or in the write loop leaves the incomplete file
  // at path, and removing it is up to the caller.
  if (sync && !FlushFileBuffers(file.get())) {
    return Fail(PathError("sync", path, LastWin32Error()));
  }
  if (!file.Close()) return Fail(PathError("close", path, LastWin32Error()));
  return {};
}

}  // namespace

Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  return writeFresh(path, data, mode, true);
}

Status WriteFileFresh(const std::string& path, std::string_view data, mode_t mode) {
  return writeFresh(path, data, mode, false);
}

// Does nothing on this system; RenameDurably asks the move itself to write through instead of
// flushing a directory afterwards.
void SyncDir(const std::string&) {}

namespace {

Status moveFile(const std::string& from, const std::string& to, DWORD flags) {
  // Copying is not allowed by these flags, so a move to another volume fails instead of turning
  // into a copy and a delete.
  if (!MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | flags)) {
    // The target is the path examined, since a directory standing there is what makes a
    // replacement fail with access denied.
    const auto code = whenDirectory(LastWin32Error(), to);
    return Fail(Error::FromCode(fmt::format("rename {} {}: {}", from, to, OsMessage(code)), code));
  }
  return {};
}

}  // namespace

Status RenamePath(const std::string& from, const std::string& to) { return moveFile(from, to, 0); }

Status RenameDurably(const std::string& from, const std::string& to) {
  return moveFile(from, to, MOVEFILE_WRITE_THROUGH);
}

Result<FileInfo> StatPath(const std::string& path, Links links) {
  const bool follow = links == Links::kFollow;
  const char* op = follow ? "stat" : "lstat";
  const std::wstring wide = WidePath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  // This call describes the link itself, so its answer is final when links are not followed or the
  // entry is no reparse point.
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    return Fail(PathError(op, path, LastWin32Error()));
  }
  if (!follow || (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return detail::InfoOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                          data.ftLastWriteTime, data.ftCreationTime);
  }
  // Through the link to what it names, as opening the file would go.
  Handle file(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION target;
  // Opening without the reparse-point flag follows the link, and backup semantics are needed to
  // get a handle on a directory. A link to nowhere fails at the open and is reported under "stat".
  if (!file.valid() || !GetFileInformationByHandle(file.get(), &target)) {
    return Fail(PathError(op, path, LastWin32Error()));
  }
  return detail::InfoOf(target.dwFileAttributes, target.nFileSizeHigh, target.nFileSizeLow,
                        target.ftLastWriteTime, target.ftCreationTime);
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(WidePath(path).c_str()))
    return Fail(PathError("remove", path, whenDirectory(LastWin32Error(), path)));
  return {};
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::vector<detail::FoundEntry> found;
  const detail::ListOutcome outcome = detail::FindEntries(dir, found);
  if (outcome.open_error) return Fail(PathError("open", dir, outcome.open_error));
  // Names gathered before a read error are discarded, so callers get a complete list or an error.
  // The names arrive sorted and without the dot entries.
  if (outcome.read_error) return Fail(PathError("readdir", dir, outcome.read_error));
  std::vector<std::string> names;
  names.reserve(found.size());
  for (auto& entry : found) names.push_back(std::move(entry.name));
  return names;
}

std::string AbsolutePath(std::string_view path) {
  const std::wstring wide = WidePath(path);
  // With no buffer the call returns the size including the terminator; with one that fits, it
  // returns the length without it. For "C:\ab" that is 6 and then 5.
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return CleanPath(path);
  std::wstring full(needed, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  // A result not below needed means the path no longer fits, as when the working directory changed
  // between the two calls. The fallback is the cleaned input, which may still be relative.
  if (got == 0 || got >= needed) return CleanPath(path);
  full.resize(got);
  std::string narrow = Narrow(full);
  // The long-path prefix WidePath may add is no part of a name to save.
  if (narrow.starts_with("\\\\?\\")) narrow.erase(0, 4);
  return CleanPath(narrow);
}

}  // namespace corvane
