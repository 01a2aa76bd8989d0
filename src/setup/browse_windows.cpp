#include <windows.h>

#include <vector>

#include "setup/web.hpp"

namespace corvane::setup {

namespace {

std::wstring widen(const std::string& text) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

Status browse(const std::string& address) {
  // The address is ours (digits and hex), so quoting it whole is enough.
  std::wstring command = L"rundll32 url.dll,FileProtocolHandler \"" + widen(address) + L"\"";
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    const std::error_code code(static_cast<int>(GetLastError()), std::system_category());
    return Fail(Error::FromCode("starting rundll32: " + code.message(), code));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace corvane::setup
