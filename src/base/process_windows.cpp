#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "base/command_line.hpp"
#include "base/process.hpp"
#include "base/process_backend.hpp"
#include "base/text.hpp"
#include "base/win32.hpp"

namespace corvane {

using detail::ErrorOutput;

namespace {

using Steady = std::chrono::steady_clock;
constexpr std::size_t kOutputCap = 1 << 20;
// How often a silent child is looked at for output, exit or cancellation.
constexpr DWORD kPollMillis = 10;
// A terminated process's exit code; never reported, the kill is.
constexpr UINT kKilledCode = 1;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    Reset();
    h_ = std::exchange(other.h_, nullptr);
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void Reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

Error StartError(const std::string& program, std::error_code code) {
  return Error::FromCode(fmt::format("starting {}: {}", program, OsMessage(code)), code);
}

// The null device, inheritable, for the child's unused standard handles.
Handle OpenNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
}

// The child's standard handles: ours read the output, the rest are the
// child's and are closed here once it has started.
struct ChildHandles {
  Handle read_out;
  Handle write_out;
  Handle null_in;
  Handle null_err;
};

Result<ChildHandles> MakeChildHandles(const std::string& program, ErrorOutput errors) {
  ChildHandles h;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    return Fail(StartError(program, LastWin32Error()));
  }
  h.read_out = Handle(read_end);
  h.write_out = Handle(write_end);
  // Only the child's end is inherited.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  h.null_in = OpenNullDevice(GENERIC_READ);
  if (errors == ErrorOutput::kDiscard) h.null_err = OpenNullDevice(GENERIC_WRITE);
  if (!h.null_in || (errors == ErrorOutput::kDiscard && !h.null_err)) {
    return Fail(StartError(program, LastWin32Error()));
  }
  return h;
}

// The handle list given to CreateProcess, so that the child inherits its
// three standard handles and nothing else of ours (sockets, spool files).
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  bool Build() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
    ready_ = true;
    return UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buffer_;
  bool ready_ = false;
};

// A started child: the process and the job that holds it with anything it
// starts in turn, so that a kill leaves nothing behind holding the pipe.
struct Child {
  Handle process;
  Handle job;
};

Handle NewKillOnCloseJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

Result<Child> Spawn(const std::vector<std::string>& argv, ChildHandles& h) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = h.null_in.get();
  startup.StartupInfo.hStdOutput = h.write_out.get();
  startup.StartupInfo.hStdError = h.null_err ? h.null_err.get() : h.write_out.get();
  std::vector<HANDLE> inherited = {h.null_in.get(), h.write_out.get()};
  if (h.null_err) inherited.push_back(h.null_err.get());
  InheritList inherit(std::move(inherited));
  if (!inherit.Build()) return Fail(StartError(argv[0], LastWin32Error()));
  startup.lpAttributeList = inherit.list();

  const std::wstring program = Widen(argv[0]);
  std::wstring command_line = Widen(WindowsCommandLine(argv));
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job; no console window of its own.
  const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      nullptr, &startup.StartupInfo, &info)) {
    return Fail(StartError(argv[0], LastWin32Error()));
  }
  Child child{.process = Handle(info.hProcess), .job = NewKillOnCloseJob()};
  Handle thread(info.hThread);
  // Without a job (one the system refused) the process alone is killed.
  if (child.job && !AssignProcessToJobObject(child.job.get(), child.process.get())) {
    child.job.Reset();
  }
  ResumeThread(thread.get());
  return child;
}

void Kill(Child& child) {
  if (child.job) {
    TerminateJobObject(child.job.get(), kKilledCode);
  } else {
    TerminateProcess(child.process.get(), kKilledCode);
  }
  WaitForSingleObject(child.process.get(), INFINITE);
}

bool Expired(Context& ctx, Steady::time_point deadline) {
  return ctx.Cancelled() || Steady::now() >= deadline;
}

// Reads the child's output until every writer has closed it; false when the
// deadline passed or the context was cancelled first. An anonymous pipe has
// no waitable read, so a silent pipe is looked at again after a short wait
// on the child (which ends early when the child exits).
bool ReadUntilClosed(HANDLE pipe, const Child& child, std::string& out, Context& ctx,
                     Steady::time_point deadline) {
  char buffer[4096];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return true;
    if (available > 0) {
      DWORD n = 0;
      if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr)) {
        return true;
      }
      const std::size_t room = kOutputCap - std::min(kOutputCap, out.size());
      out.append(buffer, std::min<std::size_t>(room, n));
      continue;
    }
    if (Expired(ctx, deadline)) return false;
    WaitForSingleObject(child.process.get(), kPollMillis);
  }
}

// A child that closed its output may still run on: it gets the same deadline.
bool WaitUntilExited(const Child& child, Context& ctx, Steady::time_point deadline) {
  while (WaitForSingleObject(child.process.get(), kPollMillis) == WAIT_TIMEOUT) {
    if (Expired(ctx, deadline)) return false;
  }
  return true;
}

}  // namespace

namespace detail {

Result<Finished> RunChild(const std::vector<std::string>& argv, Context& ctx,
                          Steady::time_point deadline, ErrorOutput errors) {
  if (argv.empty()) return Fail(Error("starting: no program given"));
  auto handles = MakeChildHandles(argv[0], errors);
  if (!handles) return Fail(handles.error());
  auto child = Spawn(argv, *handles);
  if (!child) return Fail(child.error());
  // Our copies of the child's ends, so that its exit closes the pipe.
  handles->write_out.Reset();
  handles->null_in.Reset();
  handles->null_err.Reset();

  std::string output;
  const bool ended = ReadUntilClosed(handles->read_out.get(), *child, output, ctx, deadline) &&
                     WaitUntilExited(*child, ctx, deadline);
  if (!ended) {
    Kill(*child);
    return Fail(Error("signal: killed"));
  }
  DWORD code = 0;
  GetExitCodeProcess(child->process.get(), &code);
  return Finished{.exit_code = static_cast<int>(code), .output = std::move(output)};
}

}  // namespace detail

namespace {

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string Environment(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return "";
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(std::min(got, size));
  return Narrow(value);
}

// The names to try for `name`: as given when it has an extension, else with
// each of PATHEXT's extensions, as a command prompt would.
std::vector<std::string> Candidates(const std::string& name) {
  const auto base = name.find_last_of("/\\");
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos && (base == std::string::npos || dot > base)) return {name};
  std::string extensions = Environment(L"PATHEXT");
  if (extensions.empty()) extensions = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  for (std::string_view rest = extensions; !rest.empty();) {
    const auto semi = std::min(rest.find(';'), rest.size());
    if (semi > 0) out.push_back(name + std::string(rest.substr(0, semi)));
    rest.remove_prefix(std::min(semi + 1, rest.size()));
  }
  return out;
}

std::optional<std::string> FirstFile(const std::string& name) {
  for (const auto& candidate : Candidates(name)) {
    if (IsFile(Widen(candidate))) return candidate;
  }
  return std::nullopt;
}

// The path with its links resolved, in the form a user knows: without the
// \\?\ prefix the system hands back.
std::optional<std::wstring> FinalPath(const std::wstring& path) {
  Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(file.get(), out.data(),
                                              static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return std::nullopt;
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n);
  }
  if (out.starts_with(LR"(\\?\UNC\)")) return LR"(\\)" + out.substr(8);
  if (out.starts_with(LR"(\\?\)")) return out.substr(4);
  return out;
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      const auto code = LastWin32Error();
      return Fail(Error::FromCode("GetModuleFileName: " + OsMessage(code), code));
    }
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return Narrow(FinalPath(path).value_or(path));
}

Result<std::string> LookPath(std::string_view name) {
  const std::string wanted(name);
  if (wanted.find_first_of("/\\:") != std::string::npos) {
    if (auto found = FirstFile(wanted)) return *found;
  } else if (!wanted.empty()) {
    const std::string path = Environment(L"PATH");
    for (std::string_view dirs = path; !dirs.empty();) {
      const auto semi = std::min(dirs.find(';'), dirs.size());
      const std::string dir(dirs.substr(0, semi));
      dirs.remove_prefix(std::min(semi + 1, dirs.size()));
      if (dir.empty()) continue;
      if (auto found = FirstFile(dir + "\\" + wanted)) return *found;
    }
  }
  return Fail(Error(fmt::format("exec: {}: executable file not found in %PATH%", Quote(wanted))));
}

}  // namespace corvane
