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

}  // namespace corvane::testing
