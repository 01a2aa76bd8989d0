// Helpers shared by the fuzz targets.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A directory of this process's own for the parsers that read from a file,
// in memory where the system offers one (the ledger syncs every write),
// removed at exit.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = "/tmp";
    if (::access("/dev/shm", W_OK) == 0) {
      base = "/dev/shm";
    } else if (tmp != nullptr && *tmp != '\0') {
      base = tmp;
    }
    std::string pattern = base + "/corvane-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  static const bool cleaned = [] {
    return std::atexit([] {
             std::error_code ignored;
             std::filesystem::remove_all(ScratchDir(), ignored);
           }) == 0;
  }();
  (void)cleaned;
  return dir;
}

// Writes `text` to `name` in the scratch directory and returns its path.
inline std::string WriteScratch(const std::string& name, std::string_view text) {
  const std::string path = ScratchDir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
  std::fclose(f);
  return path;
}

// Splits the input at its first NUL byte: two texts from one input.
inline std::pair<std::string_view, std::string_view> SplitAtNul(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

}  // namespace corvane::fuzz
