/*
 * Runs a child program with its output captured through a pipe, and finds programs on disk.
 * RunChild has Spawn start the child on the pipe's write end, closes the parent's copy, reads to
 * the end of the output and then waits for the exit. One deadline and one context govern both
 * waits, and when either gives up the child is killed and reaped before the error is returned.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/process.hpp"
#include "base/process_backend.hpp"
#include "base/text.hpp"

extern char** environ;

namespace corvane {

using detail::ErrorOutput;

namespace {

using Steady = std::chrono::steady_clock;
// 1,048,576 bytes. Output past this is still read but dropped, so that a child writing more does
// not stall on a full pipe.
constexpr std::size_t kOutputCap = 1 << 20;

std::error_code LastError() { return {errno, std::generic_category()}; }

class Pipe {
 public:
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Close-on-exec keeps both ends out of other children started meanwhile; the copies dup2 makes
  // in Spawn do not carry the flag.
  bool Open() { return ::pipe2(fds_, O_CLOEXEC) == 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void CloseWriteEnd() {
    ::close(fds_[1]);
    // Keeps the destructor from closing the same number again, when it may already belong to
    // another file.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Needs a non-empty argv. posix_spawn does not search PATH, so argv[0] must be a path, such as one
// LookPath returned.
Result<pid_t> Spawn(const std::vector<std::string>& argv, int out_fd, ErrorOutput errors) {
  posix_spawn_file_actions_t actions;
  // The child performs these actions in the order they are added: out_fd has to be copied before
  // the last one closes everything above standard error.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (errors == ErrorOutput::kWithOutput) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of ours (sockets, spool files) is inherited by the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The error number is the return value, not errno, which is why LastError is not used here.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    const std::error_code code(rc, std::generic_category());
    return Fail(Error::FromCode(fmt::format("starting {}: {}", argv[0], OsMessage(code)), code));
  }
  return pid;
}

// Reads the child's output until it closes it; false when the deadline passed
// or the context was cancelled first.
bool ReadUntilClosed(int fd, std::string& out, Context& ctx, Steady::time_point deadline) {
  char buffer[4096];
  for (;;) {
    if (ctx.Cancelled()) return false;
    // The cast rounds towards zero, so less than 1 ms left already counts as a passed deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return false;
    // Short slices so that a cancellation is seen promptly.
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    if (ready < 0 && errno != EINTR) return true;
    // A timeout or an interrupted poll goes round again, past the cancellation and deadline
    // checks.
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    // With 1,048,000 bytes held, room is 576, so a full 4096-byte read adds only 576; after that
    // room stays 0 and nothing more is added.
    const std::size_t room = kOutputCap - std::min(kOutputCap, out.size());
    out.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A child that closed its output may still run on: it gets the same deadline.
std::optional<int> WaitUntil(pid_t pid, Context& ctx, Steady::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // With no such child left to wait for (ECHILD), this returns status 0, which RunChild reads as
    // exit code 0.
    if (done < 0 && errno != EINTR) return 0;
    if (ctx.Cancelled() || Steady::now() >= deadline) return std::nullopt;
    ctx.SleepFor(std::chrono::milliseconds(5));
  }
}

}  // namespace

namespace detail {

// Runs the child to its end; the wait status and what it wrote.
Result<Finished> RunChild(const std::vector<std::string>& argv, Context& ctx,
                          Steady::time_point deadline, ErrorOutput errors) {
  if (argv.empty()) return Fail(Error("starting: no program given"));
  Pipe out;
  if (!out.Open()) return Fail(Error::FromCode("starting: cannot make a pipe", LastError()));
  auto pid = Spawn(argv, out.write_end(), errors);
  if (!pid) return Fail(pid.error());
  // Must come before the reading: while the parent holds a write end, the pipe never reports end
  // of file and the read would last until the deadline.
  out.CloseWriteEnd();
  std::string output;
  std::optional<int> waited;
  if (ReadUntilClosed(out.read_end(), output, ctx, deadline)) {
    waited = WaitUntil(*pid, ctx, deadline);
  }
  // Empty when either wait gave up. The child has not been reaped then, so its pid cannot have
  // passed to another process; WaitFor reaps it after the kill so that no zombie stays.
  if (!waited) {
    ::kill(*pid, SIGKILL);
    WaitFor(*pid);
    return Fail(Error("signal: killed"));
  }
  const int status = *waited;
  if (WIFSIGNALED(status)) {
    // A SIGKILL sent from elsewhere gives the same text as a missed deadline.
    if (WTERMSIG(status) == SIGKILL) return Fail(Error("signal: killed"));
    return Fail(Error(fmt::format("killed by signal {}", WTERMSIG(status))));
  }
  return Finished{.exit_code = WEXITSTATUS(status), .output = std::move(output)};
}

}  // namespace detail

namespace {

// Folders can pass the X_OK check too, hence the test for a regular file; stat follows links.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(PathError("readlink", "/proc/self/exe", ec));
  const auto resolved = std::filesystem::canonical(path, ec);
  // If the target cannot be resolved, for instance because the file was removed since the start,
  // the link's own text is returned instead of an error.
  return (ec ? path : resolved).string();
}

// A name with a slash is checked as given and not searched for. Otherwise "tool" with PATH
// "/a::/b" tries /a/tool, ./tool and /b/tool, and an unset or empty PATH tries ./tool alone.
Result<std::string> LookPath(std::string_view name) {
  const std::string wanted(name);
  if (wanted.find('/') != std::string::npos) {
    if (IsExecutableFile(wanted)) return wanted;
  } else if (!wanted.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    for (;;) {
      const auto colon = dirs.find(':');
      // An empty element means the current folder.
      std::string dir(dirs.substr(0, colon));
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + wanted;
      if (IsExecutableFile(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Fail(Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(wanted))));
}

}  // namespace corvane
