// The boundary between the program's UTF-8 text and the Windows API's UTF-16
// text and error numbers. Windows builds only. Pure functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane {

// UTF-8 to UTF-16 for a Windows call. Invalid UTF-8 becomes U+FFFD, so a
// name the system cannot hold fails there, with the system's own error.
std::wstring Widen(std::string_view text);

// UTF-16 from a Windows call to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view text);

// A Windows error number as an error code. The conditions the rest of the
// program tests for (a missing file, an existing one, access denied, disk
// full, ...) map onto their portable errno codes, so IsNotExist and the
// message texts are the same as on POSIX systems; any other number keeps
// the system's own message.
std::error_code Win32Error(std::uint32_t error);

// A UTF-8 path for a wide Windows file call: separators become "\\", and a
// path long enough to pass MAX_PATH is made absolute and given the "\\?\"
// prefix (the system then skips its own parsing, hence the absolute form).
// A NUL byte becomes "?", which no file name may hold, so such a path fails
// in the call as an invalid name instead of naming the text before the NUL.
std::wstring WidePath(std::string_view path);

// Win32Error(GetLastError()).
std::error_code LastWin32Error();

}  // namespace corvane
