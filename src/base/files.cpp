/*
 * Replaces files by way of a ".partial" sibling, creates directory chains, and works on paths as
 * text. The replacing functions write the sibling first and rename it over the target only after
 * the write succeeded; they differ in syncing and in how errors are worded. The path helpers split
 * off a volume name, which can be non-empty only on Windows, and pass their results through
 * CleanPath, apart from BaseOf.
 */
#include "base/files.hpp"

#include <vector>

#include "base/files_platform.hpp"
#include "base/files_unsynced.hpp"

namespace corvane {

using detail::IsPathSeparator;

namespace {

// The partial file's write, then its rename; `renaming` tells which failed.
Status replaceVia(const std::string& path, std::string_view data, mode_t mode, bool& renaming) {
  const std::string partial = path + ".partial";
  renaming = false;
  if (auto written = WriteFileSynced(partial, data, mode); !written) {
    (void)RemoveFile(partial);
    // The result of the removal is ignored so that the caller sees why the write failed.
    return written;
  }
  // Set before the call, so that a failure of the rename is told apart from one of the write.
  renaming = true;
  return RenameDurably(partial, path);
}

}  // namespace

Status WriteFileDurably(const std::string& path, std::string_view data, mode_t mode) {
  bool renaming = false;
  auto replaced = replaceVia(path, data, mode, renaming);
  if (replaced) return {};
  if (renaming) return Fail(Wrap(replaced.error(), "replacing {}", path));
  return Fail(Wrap(replaced.error(), "writing {}.partial", path));
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  bool renaming = false;
  return replaceVia(path, data, mode, renaming);
}

Status ReplaceFileUnsynced(const std::string& path, std::string_view data, mode_t mode) {
  const std::string partial = path + ".partial";
  if (auto written = WriteFileFresh(partial, data, mode); !written) {
    (void)RemoveFile(partial);
    return Fail(Wrap(written.error(), "writing {}", partial));
  }
  // A failed rename leaves the partial file in place, unlike a failed write.
  if (auto renamed = RenamePath(partial, path); !renamed) {
    return Fail(Wrap(renamed.error(), "replacing {}", path));
  }
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.find('\0') != std::string::npos) {
    return Fail(PathError("mkdir", path, std::make_error_code(std::errc::invalid_argument)));
  }
  // Also ends the recursion: the walk up the parents stops at the first directory that exists.
  if (auto info = StatPath(path); info) {
    if (info->is_dir) return {};
    return Fail(PathError("mkdir", path, std::make_error_code(std::errc::not_a_directory)));
  }
  // The parent is the text before the last element, not its cleaned form:
  // "a/b/../c" needs "a/b" to exist before ".." can be walked through.
  std::size_t end = path.size();
  while (end > 1 && IsPathSeparator(path[end - 1])) --end;
  // Starts on the last character of the last element and moves back to the separator before it.
  // For "a/b/../c" it stops at 6, so the parent is "a/b/.."; for "x" or "/x" it reaches 0 and
  // there is no parent to make.
  std::size_t cut = end == 0 ? 0 : end - 1;
  while (cut > 0 && !IsPathSeparator(path[cut])) --cut;
  if (cut > 0) {
    while (cut > 1 && IsPathSeparator(path[cut - 1])) --cut;
    if (auto made = MakeDirs(path.substr(0, cut), mode); !made) return made;
  }
  // For a path ending in ".." the system reports that it exists, which the check below accepts
  // once it proves to be a directory.
  if (const auto code = detail::MakeOneDir(path, mode)) {
    // Made meanwhile by someone else is fine; a link to nowhere is not.
    auto info = StatPath(path);
    if (code != std::errc::file_exists || !info || !info->is_dir) {
      return Fail(PathError("mkdir", path, code));
    }
  }
  return {};
}

namespace {

// The length of the volume name that leads `path`: "C:" or "//host/share"
// on Windows, nothing elsewhere.
std::size_t volumeLength([[maybe_unused]] std::string_view path) {
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  if (path.size() >= 3 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]) &&
      !IsPathSeparator(path[2])) {
    // Host, then share: each runs to the next separator.
    std::size_t i = 2;
    // For "//host/share/x" the first round ends at 7, past the separator after the host, and the
    // second at 12, the length of "//host/share".
    for (int element = 0; element < 2; ++element) {
      while (i < path.size() && !IsPathSeparator(path[i])) ++i;
      if (element == 0 && i < path.size()) ++i;
    }
    return i;
  }
#endif
  return 0;
}

std::string withForwardSlashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (IsPathSeparator(c)) c = '/';
  }
  return out;
}

}  // namespace

// Walks the elements while `parts` serves as a stack: "." and empty elements are dropped, and ".."
// removes the element before it. "a/./b//../c" becomes "a/c".
std::string CleanPath(std::string_view full) {
  const std::size_t volume = volumeLength(full);
  const std::string prefix = withForwardSlashes(full.substr(0, volume));
  const std::string rest = withForwardSlashes(full.substr(volume));
  const std::string_view path = rest;
  if (path.empty()) return prefix.empty() ? "." : prefix;
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing to remove is kept in a relative path and dropped at the root:
      // "a/../../b" becomes "../b", while "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = prefix;
  if (rooted) out += '/';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Everything cancelled out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

// Cuts after the last separator, so a trailing one counts as ending the directory: "a/b" gives
// "a", but "a/b/" gives "a/b".
std::string DirOf(std::string_view path) {
  const std::size_t volume = volumeLength(path);
  std::size_t slash = path.size();
  while (slash > volume && !IsPathSeparator(path[slash - 1])) --slash;
  if (slash == volume) return volume == 0 ? "." : CleanPath(path.substr(0, volume));
  return CleanPath(path.substr(0, slash));
}

std::string BaseOf(std::string_view path) {
  path.remove_prefix(volumeLength(path));
  while (path.size() > 1 && IsPathSeparator(path.back())) path.remove_suffix(1);
  std::size_t slash = path.size();
  while (slash > 0 && !IsPathSeparator(path[slash - 1])) --slash;
  // Either no separator is left or the path is a single character, so it is returned whole: "/"
  // stays "/", and an empty path stays empty.
  if (slash == 0 || path.size() == 1) return withForwardSlashes(path);
  return std::string(path.substr(slash));
}

// An empty side is left out instead of adding a separator, so joining "" and "b" gives "b", not
// "/b". A rooted second part does not replace the first: "a" and "/b" give "a/b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // No second separator after "/": on Windows "//x" would name a host.
  if (IsPathSeparator(a.back())) return CleanPath(std::string(a) + std::string(b));
  return CleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace corvane
