/*
 * Appends through a Win32 handle whose rights allow adding data but not overwriting it. Opening
 * builds an access list from the mode, creates or opens the file with it, and reads the starting
 * size; writes then advance that count.
 */
#include <windows.h>

#include <algorithm>

#include "base/append_file.hpp"
#include "base/win32.hpp"
#include "base/win32_files.hpp"

namespace corvane {

namespace {

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

Result<AppendFile> AppendFile::Open(const std::string& path, mode_t mode) {
  detail::AclPtr acl;
  if (auto err = detail::MakeAccessList(mode, /*container=*/false, acl)) {
    return Fail(PathError("open", path, err));
  }
  // Points into `acl`, so both must live until CreateFileW returns.
  detail::ProtectedSecurity security(acl.get());
  // Append access alone makes every write land at the end. Sharing delete
  // too lets whoever tails the file keep it open across our rotation.
  const HANDLE h = CreateFileW(WidePath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               security.get(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, LastWin32Error()));
  // Takes ownership at once, so the handle is closed if the size query fails.
  AppendFile file(path, reinterpret_cast<std::intptr_t>(h), 0);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return Fail(PathError("stat", path, LastWin32Error()));
  file.size_ = static_cast<std::uint64_t>(size.QuadPart);
  return file;
}

Status AppendFile::Write(std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so one call gets at most 1 GiB: 2.5 GiB goes out as 1, 1
    // and 0.5.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(native(handle_), data.data(), chunk, &n, nullptr)) {
      return Fail(PathError("write", path_, LastWin32Error()));
    }
    data.remove_prefix(n);
    size_ += n;
  }
  return {};
}

void AppendFile::close() {
  // -1 is also the value of INVALID_HANDLE_VALUE, so it can't be an open file's handle.
  if (handle_ != -1) CloseHandle(native(handle_));
  handle_ = -1;
}

}  // namespace corvane
