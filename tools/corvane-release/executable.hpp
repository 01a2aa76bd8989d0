// The executable format a program file must have for the platform it is
// published for: PE for Windows, ELF for Linux, with the platform's machine
// type. Only the headers are read; nothing is run.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace corvane::release {

// Nothing when `bytes` is an executable for `os`/`arch` ("windows" or
// "linux"; "amd64", "arm64", "386" or "arm"). Errors say what the file is
// instead: "is not a Windows executable (PE)", "is a Windows executable for
// machine 0x14c, not amd64", "is not a Linux executable (ELF)", "is an ELF
// file for machine 62, not arm64", "is a Windows executable cut short: its
// sections run past the end of the file" (and the Linux form, with segments),
// "cannot check a <os>/<arch> file".
[[nodiscard]] Status CheckExecutableFormat(std::string_view bytes, std::string_view os,
                                           std::string_view arch);

}  // namespace corvane::release
