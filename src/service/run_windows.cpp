#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <optional>

#include "base/win32.hpp"
#include "service/handler.hpp"
#include "service/manager.hpp"
#include "service/run.hpp"

namespace corvane::service {

namespace {

bool SameTextIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return std::ranges::equal(a, b, [](wchar_t x, wchar_t y) {
    return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
  });
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct ProcessEntry {
  DWORD parent = 0;
  std::wstring image;
};

std::optional<ProcessEntry> FindProcess(HANDLE snapshot, DWORD pid) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      return ProcessEntry{.parent = entry.th32ParentProcessID, .image = entry.szExeFile};
    }
  }
  return std::nullopt;
}

// The parent's image name and session; nothing when either cannot be had.
std::optional<std::pair<std::wstring, DWORD>> Parent() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<ProcessEntry> parent;
  if (auto self = FindProcess(snapshot, GetCurrentProcessId())) {
    parent = FindProcess(snapshot, self->parent);
    if (parent) parent->parent = self->parent;
  }
  CloseHandle(snapshot);
  DWORD session = 0;
  if (!parent || !ProcessIdToSessionId(parent->parent, &session)) return std::nullopt;
  return std::pair{parent->image, session};
}

using GetConsoleProcessListFn = DWORD(WINAPI*)(LPDWORD, DWORD);

// Looked up in kernel32 loaded from the system folder only, never from a
// copy beside the program.
GetConsoleProcessListFn ConsoleProcessList() {
  static const auto fn = [] {
    HMODULE kernel32 = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (kernel32 == nullptr) return GetConsoleProcessListFn{};
    return reinterpret_cast<GetConsoleProcessListFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "GetConsoleProcessList")));
  }();
  return fn;
}

// The run in progress: the dispatcher's callbacks are plain functions, and
// only one service runs in this process. It lives for the whole process, not
// on RunAsService's stack: once Stopped is reported the dispatcher may return
// at once, and a control may still arrive while it does.
struct ServiceRun {
  const std::function<int(Context&)>* body = nullptr;
  Requests requests;
  SERVICE_STATUS_HANDLE status = nullptr;
  // The body's code, stored before Stopped is reported; -1 until then.
  std::atomic<std::int64_t> exit_code = -1;
};

ServiceRun& TheRun() {
  static ServiceRun run;
  return run;
}

void Report(SERVICE_STATUS_HANDLE handle, const StatusReport& report) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = static_cast<DWORD>(report.state);
  status.dwControlsAccepted = report.accepted;
  status.dwWin32ExitCode = report.exit_code;
  SetServiceStatus(handle, &status);
}

DWORD WINAPI OnControl(DWORD control, DWORD /*type*/, void* /*data*/, void* context) {
  auto* run = static_cast<ServiceRun*>(context);
  run->requests.Push(control);
  const bool handled =
      control == kControlStop || control == kControlShutdown || control == kControlInterrogate;
  return handled ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  ServiceRun* run = &TheRun();
  const std::wstring name = Widen(kServiceName);
  run->status = RegisterServiceCtrlHandlerExW(name.c_str(), OnControl, run);
  if (run->status == nullptr) return;
  const auto sink = [run](const StatusReport& report) { Report(run->status, report); };
  const ExecuteResult result = Execute(*run->body, run->requests, sink);
  // The code first: reporting Stopped lets the dispatcher return, and
  // nothing may be done here after it.
  run->exit_code = result.exit_code;
  Report(run->status, {.state = ServiceState::kStopped, .exit_code = result.exit_code});
}

}  // namespace

bool StartedByServiceControlManager(std::string_view parent_image, std::uint32_t parent_session,
                                    bool under_wine) {
  return SameTextIgnoringCase(Widen(parent_image), L"services.exe") &&
         (parent_session == 0 || under_wine);
}

bool IsSystemService() {
  const auto parent = Parent();
  return parent &&
         StartedByServiceControlManager(Narrow(parent->first), parent->second, UnderWine());
}

bool LaunchedByDoubleClick() {
  const auto list = ConsoleProcessList();
  if (list == nullptr) return false;
  DWORD ids[2] = {};
  return list(ids, 2) == 1 && !IsSystemService();
}

Result<int> RunAsService(const std::function<int(Context&)>& body) {
  ServiceRun& run = TheRun();
  // The body outlives the dispatcher, which ends only after Stopped.
  run.body = &body;
  std::wstring name = Widen(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  const BOOL dispatched = StartServiceCtrlDispatcherW(table);
  const auto code = LastWin32Error();
  if (!dispatched) {
    return Fail(Error::FromCode("StartServiceCtrlDispatcher: " + OsMessage(code), code));
  }
  // A dispatcher that returns without having started the service ran
  // nothing the caller could take as the service's end.
  const std::int64_t exit_code = run.exit_code;
  if (exit_code < 0) return Fail(Error("StartServiceCtrlDispatcher: the service never started"));
  return static_cast<int>(exit_code);
}

}  // namespace corvane::service
