/*
 * Converts text between UTF-8 and UTF-16, turns system error numbers into error codes and shapes
 * paths for wide file calls. Both text conversions ask the system for the length first and then
 * fill a string of that size. WidePath builds on Widen, and LastWin32Error on Win32Error.
 */
#include "base/win32.hpp"

#include <windows.h>

#include <cerrno>

namespace corvane {

std::wstring Widen(std::string_view text) {
  // The system call treats a length of zero as an error, so empty text is answered here.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // With an explicit length the result counts no terminating NUL, and NULs inside the text are
  // converted like other characters.
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), needed);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
  return out;
}

std::error_code Win32Error(std::uint32_t error) {
  int posix = 0;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      posix = ENOENT;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      posix = EEXIST;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      posix = EACCES;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      posix = ENOSPC;
      break;
    case ERROR_DIR_NOT_EMPTY:
      posix = ENOTEMPTY;
      break;
    case ERROR_DIRECTORY:
      posix = ENOTDIR;
      break;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
      posix = EINVAL;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      posix = ENAMETOOLONG;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      posix = ENOMEM;
      break;
    case ERROR_NOT_SAME_DEVICE:
      posix = EXDEV;
      break;
    case ERROR_WRITE_PROTECT:
      posix = EROFS;
      break;
    default:
      // Keeps the number itself, so it compares equal to no errno value by accident.
      return {static_cast<int>(error), std::system_category()};
  }
  // The generic category is what lets callers compare the code with std::errc values.
  return {posix, std::generic_category()};
}

std::wstring WidePath(std::string_view path) {
  std::wstring wide = Widen(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
    if (c == L'\0') c = L'?';
  }
  // CreateDirectoryW stops at MAX_PATH less room for an 8.3 name.
  constexpr std::size_t kShortLimit = MAX_PATH - 12;
  // The limit is 260 - 12 = 248: a path of 247 units is returned as it is, one of 248 goes on. The
  // prefix test runs after the slashes were turned, so "//?/" counts as prefixed too.
  if (wide.size() < kShortLimit || wide.starts_with(L"\\\\?\\")) return wide;
  // Asked for the size, the call counts the terminating NUL; once it succeeds it returns the
  // length without it. Hence `got` must be below `needed`, and the resize drops the spare unit.
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return wide;
  std::wstring full(needed, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return wide;
  full.resize(got);
  // A network path swaps its two leading backslashes for the UNC form: \\server\share becomes
  // \\?\UNC\server\share.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Call it right after the failed call, as another Windows call may overwrite the thread's last
// error.
std::error_code LastWin32Error() { return Win32Error(GetLastError()); }

}  // namespace corvane
