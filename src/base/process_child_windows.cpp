// A child for the process tests: prints its arguments one to a line, says
// "err" on standard error, then does what its first argument asks:
//   exit <n>        ends with code n
//   sleep <ms>      sleeps, then ends with 0
//   spawn <ms>      starts a copy of itself that sleeps <ms> holding the
//                   same output, then ends with 0 at once
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

// UTF-8 and no newline translation, as the agent's own children write.
void Write(HANDLE out, const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n,
                      nullptr, nullptr);
  DWORD written = 0;
  WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i)
    Write(GetStdHandle(STD_OUTPUT_HANDLE), std::wstring(argv[i]) + L"\n");
  Write(GetStdHandle(STD_ERROR_HANDLE), L"err\n");
  if (argc < 3) return 0;
  const std::wstring verb = argv[1];
  const int n = std::wcstol(argv[2], nullptr, 10);
  if (verb == L"exit") return n;
  if (verb == L"sleep") Sleep(static_cast<DWORD>(n));
  if (verb == L"spawn") {
    std::wstring line = L"child sleep " + std::to_wstring(n);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info)) {
      return 99;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  return 0;
}
