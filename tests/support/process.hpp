// Test support: temporary directories and real child processes (the agent
// executable, the local dispatch service) with their output captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace corvane::testing {

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback TCP port that was free a moment ago: nothing listens there
// until somebody binds it. Throws std::runtime_error when no port is had.
int FreeLoopbackPort();

void WriteTextFile(const std::string& path, const std::string& text);
std::string ReadTextFile(const std::string& path);
// Every file under `dir` with its content, but for a running agent's status
// report, which it rewrites as it goes.
std::map<std::string, std::string> FilesUnder(const std::string& dir);
// Dates a file or a folder. The C++ library of the Windows build cannot
// date a folder, which the tests of folder-skipping sweeps need.
void SetModifiedTime(const std::string& path, std::chrono::system_clock::time_point when);

// The built executables, found through CORVANE_BIN_DIR (set by CTest).
std::string AgentPath();
std::string DispatchSimPath();

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
};

using EnvOverrides = std::map<std::string, std::string>;

// Runs `argv` to its end with `input` on standard input; kills it after
// `timeout` (the result's exit code is then 128 + SIGKILL).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         const EnvOverrides& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A child left running while the test talks to it. Its standard output and
// error go to files that the test can read at any time; it is killed when the
// object dies.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const EnvOverrides& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string Stdout() const;
  std::string Stderr() const;
  // Polls until standard output (or error) holds `text`; false on timeout.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  void Signal(int signo) const;
  // Waits for the exit; -1 on timeout. 128 + signal when killed by one.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

}  // namespace corvane::testing
