// What the Windows file helpers and the Windows tree walk share: times,
// metadata and directory listings from the wide file calls. Windows builds
// only; internal to corvane_base.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.hpp"

namespace corvane::detail {

// Nanoseconds since the Unix epoch of a FILETIME (100 ns ticks since 1601).
std::int64_t UnixNanos(std::uint64_t ticks);
std::int64_t UnixNanos(const FILETIME& time);

// A real directory: a reparse point (link, junction) is never one, as a
// symbolic link is not on POSIX systems.
constexpr bool IsRealDir(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

FileInfo InfoOf(DWORD attributes, DWORD size_high, DWORD size_low, const FILETIME& written,
                const FILETIME& created);

struct FoundEntry {
  std::string name;  // UTF-8
  FileInfo info;
  DWORD attributes = 0;
};

// What a listing met: the error that kept the directory from being opened,
// or the one that ended the listing early (the entries read till then are
// kept). Both empty for a whole listing.
struct ListOutcome {
  std::error_code open_error;
  std::error_code read_error;
};

// Appends the entries of `dir` ("." and ".." left out) to `out` in byte
// order of their UTF-8 names.
ListOutcome FindEntries(const std::string& dir, std::vector<FoundEntry>& out);

// Owns a handle from CreateFileW and closes it on every path.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Closes now and reports whether that worked.
  bool Close() {
    const bool ok = CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

}  // namespace corvane::detail

namespace corvane::detail {

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using AclPtr = std::unique_ptr<ACL, LocalFreeDeleter>;

// The access list that stands for `mode`: full control for the current user,
// Administrators and LocalSystem, and read and execute for Users when `mode`
// gives others read or execute. With `container` the entries are inherited
// by what is created inside.
std::error_code MakeAccessList(mode_t mode, bool container, AclPtr& out);

// Security attributes that give a new object `acl` as its whole, protected
// (not inherited) access list. `acl` must outlive this object.
class ProtectedSecurity {
 public:
  explicit ProtectedSecurity(ACL* acl);
  ProtectedSecurity(const ProtectedSecurity&) = delete;
  ProtectedSecurity& operator=(const ProtectedSecurity&) = delete;
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace corvane::detail
