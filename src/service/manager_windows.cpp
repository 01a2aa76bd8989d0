#include <windows.h>

#include <utility>

#include "base/command_line.hpp"
#include "base/text.hpp"
#include "base/win32.hpp"
#include "service/manager.hpp"

namespace corvane::service {

namespace {

constexpr wchar_t kDisplayName[] = L"Auvron capture agent";
constexpr wchar_t kDescription[] =
    L"Uploads recorded radio calls to Auvron for transcription and job matching.";
// Three restarts, 15 s apart, the count forgotten after a day.
constexpr DWORD kRestartDelayMillis = 15'000;
constexpr DWORD kFailureResetSeconds = 86'400;

class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ScHandle(ScHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  ScHandle& operator=(ScHandle&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_ = nullptr;
};

// The system's own message for a failed call, as the user is to see it; the
// code stays inspectable.
Error OsError(DWORD error) {
  const std::error_code system(static_cast<int>(error), std::system_category());
  std::string text(TrimSpace(system.message()));
  if (text.empty()) text = "Windows error " + std::to_string(error);
  return Error::FromCode(std::move(text), Win32Error(error));
}

Error LastOsError() { return OsError(GetLastError()); }

Error NotInstalled() { return Error(fmt::format("{} is not installed", kServiceName)); }

// An open connection: the manager, and the service when it exists. Members
// close in reverse order, so the service handle goes first.
struct Connection {
  ScHandle manager;
  ScHandle service;
  DWORD open_error = ERROR_SUCCESS;  // why the service did not open

  bool missing() const { return open_error == ERROR_SERVICE_DOES_NOT_EXIST; }
};

Result<Connection> Connect() {
  Connection c;
  c.manager = ScHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!c.manager) return Fail(LastOsError());
  const std::wstring name = Widen(kServiceName);
  c.service = ScHandle(OpenServiceW(c.manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!c.service) c.open_error = GetLastError();
  return c;
}

Error Unreachable(const Error& cause) {
  return Wrap(cause, "cannot reach the service manager (run as Administrator)");
}

// A connection with the service open, for the operations that need one.
Result<Connection> ConnectToService() {
  auto c = Connect();
  if (!c) return Fail(Unreachable(c.error()));
  if (c->missing()) return Fail(NotInstalled());
  if (!c->service) return Fail(OsError(c->open_error));
  return c;
}

corvane::Status Called(BOOL ok) {
  if (!ok) return Fail(LastOsError());
  return {};
}

corvane::Status StartService(SC_HANDLE service) {
  return Called(StartServiceW(service, 0, nullptr));
}

corvane::Status SendStop(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return Called(ControlService(service, SERVICE_CONTROL_STOP, &status));
}

corvane::Status Describe(SC_HANDLE service) {
  std::wstring text = kDescription;
  SERVICE_DESCRIPTIONW description{text.data()};
  if (auto done = Called(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
      !done) {
    return done;
  }
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  return Called(ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed));
}

Result<ScHandle> Create(SC_HANDLE manager, const std::string& program,
                        const std::string& config_path) {
  const std::wstring name = Widen(kServiceName);
  const std::wstring command = Widen(WindowsCommandLine({program, "--config", config_path}));
  // No account and no password: LocalSystem.
  ScHandle service(CreateServiceW(manager, name.c_str(), kDisplayName, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
  if (!service) return Fail(LastOsError());
  if (auto described = Describe(service.get()); !described) {
    DeleteService(service.get());
    return Fail(described.error());
  }
  return service;
}

// A stop with a non-zero exit code (75: a new executable is in place) is a
// failure too, so that the restarts apply to it.
corvane::Status SetRecovery(SC_HANDLE service) {
  SC_ACTION restarts[3];
  for (auto& action : restarts) action = {SC_ACTION_RESTART, kRestartDelayMillis};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = kFailureResetSeconds;
  actions.cActions = 3;
  actions.lpsaActions = restarts;
  if (auto done = Called(ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions));
      !done) {
    return done;
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  return Called(ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag));
}

State StateOf(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return State::kStopped;
    case SERVICE_STOP_PENDING:
      return State::kStopPending;
    case SERVICE_START_PENDING:
      return State::kStartPending;
    case SERVICE_RUNNING:
      return State::kRunning;
    default:
      return State::kOther;
  }
}

class WindowsManager final : public Manager {
 public:
  corvane::Status Install(const std::string& program, const std::string& config_path) override {
    auto c = Connect();
    if (!c) return Fail(Unreachable(c.error()));
    if (c->service) {
      return Fail(Error(fmt::format("{} is already installed; uninstall it first", kServiceName)));
    }
    auto service = Create(c->manager.get(), program, config_path);
    if (!service) return Fail(Wrap(service.error(), "creating the service"));
    if (auto recovery = SetRecovery(service->get()); !recovery) {
      return Fail(Wrap(recovery.error(), "setting recovery actions"));
    }
    return StartService(service->get());
  }

  corvane::Status Start() override {
    auto c = ConnectToService();
    if (!c) return Fail(c.error());
    return StartService(c->service.get());
  }

  corvane::Status Stop() override {
    auto c = ConnectToService();
    if (!c) return Fail(c.error());
    return SendStop(c->service.get());
  }

  Result<std::string> Status() override {
    auto state = QueryState();
    if (!state) return Fail(state.error());
    return StatusText(*state);
  }

  corvane::Status Uninstall() override {
    auto c = ConnectToService();
    if (!c) return Fail(c.error());
    // Not running is no reason to keep it; the entry goes once it has
    // stopped and every handle is closed.
    (void)SendStop(c->service.get());
    return Called(DeleteService(c->service.get()));
  }

  // Unreachable or failing, the cause is given as it is: status then reads
  // "unknown".
  Result<State> QueryState() override {
    auto c = Connect();
    if (!c) return Fail(c.error());
    if (c->missing()) return State::kNotInstalled;
    if (!c->service) return Fail(OsError(c->open_error));
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(c->service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
      return Fail(LastOsError());
    }
    return StateOf(status.dwCurrentState);
  }
};

}  // namespace

std::unique_ptr<Manager> NewManager() { return std::make_unique<WindowsManager>(); }

}  // namespace corvane::service
