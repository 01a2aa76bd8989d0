#include <windows.h>

#include <iterator>
#include <string>

#include "base/environment.hpp"
#include "base/win32.hpp"

namespace corvane {

std::string GetEnv(std::string_view name) {
  const std::wstring wide_name = Widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(0);
    const DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return "";  // not set, or set to nothing
    // A value that did not fit reports the room it needs, NUL included; the
    // variable may change between the calls, so try again until it fits.
    if (n < value.size()) return Narrow(std::wstring_view(value.data(), n));
    value.resize(n);
  }
}

std::string HostName() {
  wchar_t host[256] = {};
  DWORD size = std::size(host);
  if (!GetComputerNameExW(ComputerNameDnsHostname, host, &size)) return "";
  return Narrow(std::wstring_view(host, size));
}

}  // namespace corvane
