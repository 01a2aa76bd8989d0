/*
 * Starts programs with posix_spawn and sends their output to files in a temporary directory, so no
 * pipe can fill up and block a child. RunProcess takes one program from start to exit and returns
 * its code and output, while ChildProcess leaves it running and rereads the files as they grow.
 * Both start it through Spawn and collect it through WaitPid, where -1 means that no exit code was
 * obtained. A child can be collected only once, so ChildProcess remembers the code after the first
 * success.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Declared by hand because POSIX leaves this to the program. It has to stand outside the
// namespace, or it would name a different variable.
extern char** environ;

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {

std::string BinDir() {
  const char* dir = std::getenv("CORVANE_BIN_DIR");
  if (dir == nullptr) throw std::runtime_error("CORVANE_BIN_DIR is not set; run through ctest");
  return dir;
}

// Going through a map makes an override replace the inherited value, where appending it would
// leave two entries of one name.
std::vector<std::string> MergedEnv(const EnvOverrides& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Only the first equals sign splits, so "A=b=c" gives the name A and the value "b=c". Entries
    // without one are dropped.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : overrides) env[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are in use. The
// closing null marks the end of the list for posix_spawn.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t Spawn(const std::vector<std::string>& argv, const EnvOverrides& env, int in_fd, int out_fd,
            int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The callers open these descriptors close-on-exec. The copies made here do not carry that flag,
  // so the child keeps 0, 1 and 2 and loses the originals.
  posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so a signal blocked in the calling thread would stay blocked in
  // the child. The empty mask takes effect only with the flag set below.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = MergedEnv(env);
  auto c_args = CStrings(args);
  auto c_env = CStrings(envs);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
  // itself, and both helper objects are destroyed before that is checked.
  const int rc = posix_spawn(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// An exit with 2 gives 2, and a death by SIGKILL, signal 9, gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for `pid` up to `timeout`; -1 when it is still running.
int WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG makes this return 0 while the child runs. It comes before the deadline check, so a
    // timeout of zero still takes one look, which Running() relies on.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return DecodeStatus(status);
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool PollFor(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole file is read again on each round, so text that arrives in several writes is found
    // once it is complete. A file that is still empty just means another round.
    if (ReadTextFile(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string AgentPath() { return BinDir() + "/src/app/corvane-agent"; }
std::string DispatchSimPath() { return BinDir() + "/tools/dispatch-sim/dispatch-sim"; }

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const EnvOverrides& env, std::chrono::milliseconds timeout) {
  // The directory lives until the function returns, so both outputs are read into the result
  // before it is removed.
  TempDir dir;
  WriteTextFile(dir / "in", input);
  const int in_fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err_fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const pid_t pid = Spawn(argv, env, in_fd, out_fd, err_fd);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  int code = WaitPid(pid, timeout);
  if (code == -1) {
    ::kill(pid, SIGKILL);
    // The second wait collects the killed child, which would otherwise stay a zombie, and turns
    // the timeout into 137.
    code = WaitPid(pid, std::chrono::seconds(10));
  }
  return {code, ReadTextFile(dir / "out"), ReadTextFile(dir / "err")};
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvOverrides& env) {
  // The child finds its standard input at end of file at once, so it cannot wait for the terminal.
  const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err_fd = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  pid_ = Spawn(argv, env, in_fd, out_fd, err_fd);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
}

ChildProcess::~ChildProcess() {
  // The child is killed and collected here, before dir_ and the output files in it are destroyed.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

std::string ChildProcess::Stdout() const { return ReadTextFile(dir_ / "out"); }
std::string ChildProcess::Stderr() const { return ReadTextFile(dir_ / "err"); }

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return PollFor(dir_ / "out", text, timeout);
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return PollFor(dir_ / "err", text, timeout);
}

void ChildProcess::Signal(int signo) const { ::kill(pid_, signo); }

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A second waitpid on a collected child would fail, so the stored code answers later calls.
  // After a timeout it is still -1, and the next call waits again.
  if (exit_code_ != -1) return exit_code_;
  exit_code_ = WaitPid(pid_, timeout);
  return exit_code_;
}

bool ChildProcess::Running() {
  if (exit_code_ != -1) return false;
  // This is more than a query: if the child has ended, the call collects it and stores its code
  // for a later Wait.
  return Wait(std::chrono::milliseconds(0)) == -1;
}

}  // namespace corvane::testing
