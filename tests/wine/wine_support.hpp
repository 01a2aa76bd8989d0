// Running programs of the Windows build under Wine from a Linux test: where
// they are, and the environment scripts/test-windows gives Wine.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace corvane::testing {

// `name` found through PATH (the test support starts programs by path), or
// `name` itself when no folder of PATH holds it.
std::string ProgramOnPath(const std::string& name);

// The name Wine gives a Linux path: the drive Z: is the Linux root.
std::string WinePath(const std::string& linux_path);

// A file of the Windows build tree, found beside CORVANE_WINDOWS_EXE
// (<tree>/src/app/corvane-agent.exe); empty when that is not set.
std::string WindowsBuildFile(const std::string& relative);

// WINEPREFIX (the tree's wine-prefix unless already set), WINEDEBUG and
// WINEDLLOVERRIDES.
EnvOverrides WineEnv();

// What becomes of "\r\n" in a program's output: Wine's own programs write
// Windows line ends; corvane-agent.exe must write the bytes the Linux build
// writes, so its tests keep them as written.
enum class LineEnds { kToUnix, kAsWritten };

// `wine <exe> <args...>` to its end.
ProcessResult RunUnderWine(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& input = "",
                           std::chrono::milliseconds timeout = std::chrono::seconds(90),
                           LineEnds ends = LineEnds::kToUnix);

// The test support's release server over the folder `root`, on 127.0.0.1.
struct ReleaseServer {
  explicit ReleaseServer(const std::string& root);
  ChildProcess child;
  std::string url;  // http://127.0.0.1:<port>, once it listens
};

// `text` as the inside of a JSON string.
std::string JsonText(const std::string& text);

// Ends every program of the prefix and starts the persistent Wine server
// again: what a program reads only when Wine's desktop or service manager
// starts (the display driver, the system environment) then takes effect.
void RestartWineServer();

// Windows of programs under Wine exist only with a display driver, and
// Wine's desktop takes its driver once, when it starts. Sets the null driver
// in the prefix and, where another one was set, restarts the Wine server so
// that the desktop starts again with it. Empty, or what went wrong.
std::string UseTheNullDisplayDriver();

// The service "corvane-agent" under Wine's service control manager, driven
// with Wine's own tool, `sc`.
ProcessResult Sc(const std::vector<std::string>& args);
// Registers it with the command line the agent's install registers (the
// program, "--config" and the configuration, given here as Linux paths);
// Wine refuses the agent's own install (the delayed automatic start).
ProcessResult RegisterService(const std::string& exe, const std::string& config);
// Stops and deletes it, whatever an earlier run left registered.
void RemoveService();
// Its state (1 stopped, 2 start pending, 3 stop pending, 4 running) and the
// Win32 exit code the service manager holds for it; -1 where none shows.
struct ServiceState {
  int state = -1;
  int exit_code = -1;
};
ServiceState QueryService();
inline int ServiceExitCode() { return QueryService().exit_code; }

}  // namespace corvane::testing
