#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>
#include <vector>

#include "service/run.hpp"

namespace corvane::service {
namespace {

// Whether the service manager is starting a service right now.
bool AServiceIsStarting() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) return false;
  std::vector<BYTE> buffer(256 * 1024);
  DWORD needed = 0;
  DWORD count = 0;
  DWORD resume = 0;
  bool starting = false;
  if (EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                            buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count,
                            &resume, nullptr)) {
    const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      starting =
          starting || services[i].ServiceStatusProcess.dwCurrentState == SERVICE_START_PENDING;
    }
  }
  CloseServiceHandle(manager);
  return starting;
}

TEST(StartedByServiceControlManager, OnlyServicesExeInSessionZeroCountsOnWindows) {
  struct Case {
    std::string image;
    std::uint32_t session;
    bool under_wine;
    bool want;
  };
  const Case cases[] = {
      {"services.exe", 0, false, true},
      {"SERVICES.EXE", 0, false, true},
      // A program of that name in a user's session is not the service manager.
      {"services.exe", 1, false, false},
      {"cmd.exe", 0, false, false},
      {"services.exe.bak", 0, false, false},
      // Wine runs every process, its services.exe included, in session 1.
      {"services.exe", 1, true, true},
      {"explorer.exe", 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image + " session " + std::to_string(c.session));
    EXPECT_EQ(StartedByServiceControlManager(c.image, c.session, c.under_wine), c.want);
  }
}

// Under Wine, a process that calls the dispatcher while Wine's service
// manager is starting one of its own services (as it does when the Wine
// server comes up) takes over that service's control pipe and runs as it.
// Windows gives the pipe to the process it started only; the test waits for
// Wine's services to be up, so it sees what Wine does otherwise.
TEST(RunAsService, FailsWhenTheServiceManagerDidNotStartTheProcess) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool starting = true;
  while ((starting = AServiceIsStarting()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(starting) << "Wine's service manager is still starting a service";
  bool ran = false;
  auto code = RunAsService([&](Context&) {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(code);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(code.error().text().starts_with("StartServiceCtrlDispatcher: "))
      << code.error().text();
  EXPECT_FALSE(IsSystemService());
}

}  // namespace
}  // namespace corvane::service
