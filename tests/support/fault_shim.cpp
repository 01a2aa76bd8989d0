// File-system faults for tests: a shared library that stands in front of the
// C library's open, write, fsync and rename and fails the matching calls with
// the chosen error, the way a full or failing disk would. Linked into a test
// program (its symbols come before the C library's) or put in front of any
// program with LD_PRELOAD.
//
// The rule is read from the environment at every call, so a test can arm and
// clear it between steps:
//   CORVANE_FAULT=<op>:<error>:<path part>
// <op> is open, write, fsync or rename; <error> is ENOSPC, EIO, EROFS or
// EACCES; the call fails when its path (for write and fsync, the path the
// descriptor was opened with; for rename, either name) contains <path part>.
// Unset or empty: every call goes through.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Rule {
  std::string op;
  int error = 0;
  std::string part;
};

bool readRule(Rule& rule) {
  const char* text = std::getenv("CORVANE_FAULT");
  if (text == nullptr || *text == '\0') return false;
  const std::string_view rule_text(text);
  const std::size_t a = rule_text.find(':');
  const std::size_t b = a == std::string_view::npos ? a : rule_text.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  const std::string_view name = rule_text.substr(a + 1, b - a - 1);
  if (name == "ENOSPC") {
    rule.error = ENOSPC;
  } else if (name == "EIO") {
    rule.error = EIO;
  } else if (name == "EROFS") {
    rule.error = EROFS;
  } else if (name == "EACCES") {
    rule.error = EACCES;
  } else {
    return false;
  }
  rule.op = rule_text.substr(0, a);
  rule.part = rule_text.substr(b + 1);
  return true;
}

std::string fdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// True (with errno set) when the armed rule fails this call.
bool fails(std::string_view op, std::string_view path, std::string_view other = {}) {
  Rule rule;
  if (!readRule(rule) || rule.op != op) return false;
  if (path.find(rule.part) == std::string_view::npos &&
      (other.empty() || other.find(rule.part) == std::string_view::npos)) {
    return false;
  }
  errno = rule.error;
  return true;
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

int openWith(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  if (fails("open", path)) return -1;
  if (dirfd == AT_FDCWD && std::strcmp(name, "openat") != 0) {
    static const auto real_open = next<int (*)(const char*, int, ...)>("open");
    return real_open(path, flags, mode);
  }
  static const auto real_openat = next<int (*)(int, const char*, int, ...)>("openat");
  return real_openat(dirfd, path, flags, mode);
}

mode_t modeArg(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArg(flags, args);
  va_end(args);
  return openWith("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArg(flags, args);
  va_end(args);
  return openWith("open", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArg(flags, args);
  va_end(args);
  return openWith("openat", dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd > 2 && std::getenv("CORVANE_FAULT") != nullptr && fails("write", fdPath(fd))) return -1;
  return real(fd, data, size);
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  if (std::getenv("CORVANE_FAULT") != nullptr && fails("fsync", fdPath(fd))) return -1;
  return real(fd);
}

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  if (fails("rename", from, to)) return -1;
  return real(from, to);
}

}  // extern "C"
