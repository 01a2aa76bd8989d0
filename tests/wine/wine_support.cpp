#include "wine_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace corvane::testing {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string ProgramOnPath(const std::string& name) {
  std::string path = env("PATH");
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const auto candidate = std::filesystem::path(path.substr(start, end - start)) / name;
    if (end > start && std::filesystem::exists(candidate)) return candidate.string();
    start = end + 1;
  }
  return name;
}

namespace {

std::string stripCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// Keeps one Wine server up for the whole run: without it each program pays
// for the server's start and its wait before exiting.
class PersistentServer : public ::testing::Environment {
 public:
  void SetUp() override { RunProcess({ProgramOnPath("wineserver"), "-p"}, "", WineEnv()); }
  void TearDown() override { RunProcess({ProgramOnPath("wineserver"), "-k"}, "", WineEnv()); }
};

[[maybe_unused]] const auto* const kServer =
    ::testing::AddGlobalTestEnvironment(new PersistentServer);

}  // namespace

std::string WinePath(const std::string& linux_path) {
  std::string out = "Z:" + linux_path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string WindowsBuildFile(const std::string& relative) {
  const std::string exe = env("CORVANE_WINDOWS_EXE");
  if (exe.empty()) return "";
  const auto tree = std::filesystem::path(exe).parent_path().parent_path().parent_path();
  return (tree / relative).string();
}

EnvOverrides WineEnv() {
  EnvOverrides out{{"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
  out["WINEPREFIX"] =
      !env("WINEPREFIX").empty() ? env("WINEPREFIX") : WindowsBuildFile("wine-prefix");
  return out;
}

ProcessResult RunUnderWine(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& input, std::chrono::milliseconds timeout,
                           LineEnds ends) {
  std::vector<std::string> argv{ProgramOnPath("wine"), exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = RunProcess(argv, input, WineEnv(), timeout);
  if (ends == LineEnds::kAsWritten) return result;
  result.out = stripCarriageReturns(std::move(result.out));
  result.err = stripCarriageReturns(std::move(result.err));
  return result;
}

}  // namespace corvane::testing
