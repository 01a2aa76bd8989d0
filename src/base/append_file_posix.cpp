/*
 * Appends through a descriptor opened with O_APPEND, so the kernel places each write at the
 * current end. The byte count starts from the size found at opening and grows with each successful
 * write.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/append_file.hpp"

namespace corvane {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

Result<AppendFile> AppendFile::Open(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, lastError()));
  // Owns the descriptor from here on, so a failed fstat still closes it.
  AppendFile file(path, fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, lastError()));
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

Status AppendFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was written; try again.
      if (errno == EINTR) continue;
      return Fail(PathError("write", path_, lastError()));
    }
    // A write may be partial, so the loop continues with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

void AppendFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace corvane
