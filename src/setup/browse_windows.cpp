#include <windows.h>

#include <string>

#include "base/command_line.hpp"
#include "base/win32.hpp"
#include "setup/web.hpp"

namespace corvane::setup {

namespace {

// rundll32 from the system folder only: a search would also look in the
// current folder, where anyone may have put a program of that name.
std::wstring SystemRundll32() {
  std::wstring dir(MAX_PATH, L'\0');
  const UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n == 0 || n >= dir.size()) return L"rundll32.exe";
  dir.resize(n);
  return dir + L"\\rundll32.exe";
}

}  // namespace

Status browse(const std::string& address) {
  const std::wstring program = SystemRundll32();
  // The address goes to the handler as one argument; ours hold no spaces, so
  // it is passed without quotes, the form the handler reads.
  std::wstring line =
      Widen(WindowsCommandLine({"rundll32", "url.dll,FileProtocolHandler", address}));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    const auto code = LastWin32Error();
    return Fail(Error::FromCode("starting rundll32: " + OsMessage(code), code));
  }
  // Not waited for: the browser outlives the opener, and the opener needs no
  // reaping here.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace corvane::setup
