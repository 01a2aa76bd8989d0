// The steps of the file helpers that each system does its own way, for
// files.cpp. Internal to corvane_base.
#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>

#ifndef _WIN32
struct stat;
#endif

namespace corvane {
struct FileInfo;
}

namespace corvane::detail {

#ifndef _WIN32
// What a stat call reported, as the walk and StatPath hand it on.
FileInfo InfoOfStat(const struct stat& st);
#endif

// Creates the one directory `path` with `mode`; the system's error as it is.
std::error_code MakeOneDir(const std::string& path, mode_t mode);

// True for a path separator of this system.
constexpr bool IsPathSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

}  // namespace corvane::detail
