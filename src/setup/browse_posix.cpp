/*
 * Opens an address by starting xdg-open, found through PATH, without a shell. Success means only
 * that the opener started, not that a page was shown.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "setup/web.hpp"

extern char** environ;

namespace corvane::setup {

Status browse(const std::string& address) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener's chatter would land between the dialogue's own lines.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string arg = address;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, so the error below is built
  // from rc.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    const std::error_code code(rc, std::generic_category());
    return Fail(Error::FromCode("starting xdg-open: " + OsMessage(code), code));
  }
  // Reaped in the background so no zombie outlives the opener.
  std::thread([pid] {
    // A signal may interrupt the wait, so EINTR tries again; any other failure ends the thread.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace corvane::setup
