/*
 * Starts Wine programs as child processes and turns their text output into values a test can
 * check. The registry and service helpers go through RunUnderWine, which adds the environment from
 * WineEnv, so they share one Wine prefix and its server. A global test environment keeps that
 * server up; RestartWineServer replaces it midway and ends whatever still runs in the prefix. The
 * service helpers act on one fixed service name, so tests that use them must not overlap within a
 * prefix.
 */
#include "wine_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace corvane::testing {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string ProgramOnPath(const std::string& name) {
  std::string path = env("PATH");
  // With "/a:/b" (size 5) the entries are [0,2) and [3,5); start then becomes 6 and ends the loop.
  // An empty entry has end == start and is skipped.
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

// Registered during static initialization, so it is in place before the tests run. GoogleTest owns
// the object, which must not be deleted here.
[[maybe_unused]] const auto* const kServer =
    ::testing::AddGlobalTestEnvironment(new PersistentServer);

}  // namespace

// Needs an absolute path, as it just prefixes the drive: "/tmp/a" becomes "Z:\tmp\a".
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
  // A WINEPREFIX that is set but empty counts as unset.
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

ReleaseServer::ReleaseServer(const std::string& root)
    : child({ProgramOnPath("python3"), CORVANE_TEST_RELEASE_SERVER, "--root", root}) {
  using namespace std::chrono_literals;
  // The second wait is for the line's end, so that a half-written port is not read.
  EXPECT_TRUE(child.WaitForStdout("listening on ", 10s) && child.WaitForStdout("\n", 10s))
      << child.Stderr();
  const std::string out = child.Stdout();
  const std::size_t start = out.find("listening on ") + 13;
  url = "http://127.0.0.1:" + out.substr(start, out.find('\n', start) - start);
}

std::string JsonText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The wait (-w) between kill and start lets the old server finish, so that -p brings up a new one.
void RestartWineServer() {
  (void)RunProcess({ProgramOnPath("wineserver"), "-k"}, "", WineEnv(), std::chrono::seconds(60));
  (void)RunProcess({ProgramOnPath("wineserver"), "-w"}, "", WineEnv(), std::chrono::seconds(60));
  (void)RunProcess({ProgramOnPath("wineserver"), "-p"}, "", WineEnv(), std::chrono::seconds(60));
}

std::string UseTheNullDisplayDriver() {
  const std::string key = "HKCU\\Software\\Wine\\Drivers";
  const auto set =
      RunUnderWine("reg", {"query", key, "/v", "Graphics"}, "", std::chrono::seconds(60));
  // A missing value makes the query fail, which leads to the add below; a match avoids a needless
  // restart.
  if (set.exit_code == 0 &&
      std::regex_search(set.out, std::regex(R"(Graphics\s+REG_SZ\s+null\b)"))) {
    return "";
  }
  const auto added = RunUnderWine("reg", {"add", key, "/v", "Graphics", "/d", "null", "/f"}, "",
                                  std::chrono::seconds(60));
  if (added.exit_code != 0) return "reg add: " + added.out + added.err;
  RestartWineServer();
  return "";
}

ProcessResult Sc(const std::vector<std::string>& args) {
  return RunUnderWine("sc", args, "", std::chrono::seconds(60));
}

ProcessResult RegisterService(const std::string& exe, const std::string& config) {
  // sc takes "binPath=" and its value as separate arguments. The program's path is made absolute
  // here; the configuration's must be already.
  return Sc({"create", "corvane-agent", "binPath=",
             WinePath(std::filesystem::absolute(exe).string()) + " --config " + WinePath(config)});
}

// Results are dropped because both calls fail when nothing is registered, a normal case.
void RemoveService() {
  (void)Sc({"stop", "corvane-agent"});
  (void)Sc({"delete", "corvane-agent"});
}

ServiceState QueryService() {
  const std::string query = Sc({"query", "corvane-agent"}).out;
  ServiceState out;
  std::smatch m;
  if (std::regex_search(query, m, std::regex(R"(STATE\s*:\s*(\d+))"))) out.state = std::stoi(m[1]);
  // Takes the decimal number, so "WIN32_EXIT_CODE : 75 (0x4b)" gives 75.
  if (std::regex_search(query, m, std::regex(R"(WIN32_EXIT_CODE\s*:\s*(\d+))"))) {
    out.exit_code = std::stoi(m[1]);
  }
  return out;
}

}  // namespace corvane::testing
