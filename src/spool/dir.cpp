#include "spool/dir.hpp"

#ifndef _WIN32
#include <dirent.h>
#endif

#include <cerrno>
#include <memory>

#include "base/files.hpp"
#include "base/walk.hpp"

namespace corvane::spool {

Result<std::vector<std::string>> ListNames(const std::string& dir) { return ListDir(dir); }

Status EachName(const std::string& dir, const std::function<void(const std::string& name)>& fn) {
#ifdef _WIN32
  auto names = ListDir(dir);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) fn(name);
  return {};
#else
  // Closed on every way out, an exception from `fn` included.
  const std::unique_ptr<DIR, int (*)(DIR*)> owner(::opendir(dir.c_str()), &::closedir);
  DIR* listing = owner.get();
  if (listing == nullptr) return Fail(PathError("open", dir, {errno, std::generic_category()}));
  std::string name;
  int failure = 0;
  for (;;) {
    // A null from readdir means either the end or a failure, and only errno tells them apart; `fn`
    // may have left it set, so it is cleared each round.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    name = entry->d_name;
    if (name != "." && name != "..") fn(name);
  }
  if (failure != 0) return Fail(PathError("readdir", dir, {failure, std::generic_category()}));
  return {};
#endif
}

Result<FileInfo> StatFile(const std::string& path) {
  auto info = StatPath(path, Links::kNoFollow);
  if (!info) return Fail(info.error());
  return FileInfo{.size = info->size, .modified = info->modified, .is_dir = info->is_dir};
}

Status WalkFiles(const std::string& root, const VisitFn& visit, WalkReport* report) {
  return Walk(
      root,
      [&visit](const WalkEntry& entry) {
        if (entry.IsDir()) return WalkStep::kContinue;
        if (auto info = entry.Info(); info) {
          visit(entry.path(), std::string(entry.name()),
                FileInfo{.size = info->size, .modified = info->modified, .is_dir = info->is_dir});
        }
        return WalkStep::kContinue;
      },
      report);
}

Status RenameFile(const std::string& from, const std::string& to) { return RenamePath(from, to); }

std::string_view Extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// `uid` keeps its old value on false. The 5 is the length of ".json": "c7.json" gives "c7", and a
// bare ".json" gives an empty uid.
bool EnvelopeUID(std::string_view name, std::string& uid) {
  if (Extension(name) != ".json") return false;
  uid.assign(name.substr(0, name.size() - 5));
  return true;
}

}  // namespace corvane::spool
