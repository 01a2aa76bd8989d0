// A file written only at its end, as a log is. One owner at a time; not
// thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"

namespace corvane {

class AppendFile {
 public:
  // Opens `path` for appending, creating it with `mode` (see files.hpp: an
  // access list on Windows) when it is missing; an existing file keeps its
  // own. Others may read, write, rename or remove the file while it is open.
  // A link planted at the name is not followed on POSIX systems.
  // Failure: "open <path>: <os message>" ("stat" when its size is unknown).
  [[nodiscard]] static Result<AppendFile> Open(const std::string& path, mode_t mode);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Appends `data` whole, without waiting for the disk.
  // Failure: "write <path>: <os message>".
  [[nodiscard]] Status Write(std::string_view data);

  // The size at opening plus what was written since.
  std::uint64_t size() const { return size_; }

 private:
  AppendFile(std::string path, std::intptr_t handle, std::uint64_t size)
      : path_(std::move(path)), handle_(handle), size_(size) {}
  void close();

  std::string path_;
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE; -1 for none
  std::uint64_t size_ = 0;
};

inline AppendFile::AppendFile(AppendFile&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      size_(other.size_) {}

inline AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
  }
  return *this;
}

inline AppendFile::~AppendFile() { close(); }

}  // namespace corvane
