#include "spool/dir.hpp"

#include "base/files.hpp"
#include "base/walk.hpp"

namespace corvane::spool {

Result<std::vector<std::string>> ListNames(const std::string& dir) { return ListDir(dir); }

Result<FileInfo> StatFile(const std::string& path) {
  auto info = StatPath(path, Links::kNoFollow);
  if (!info) return Fail(info.error());
  return FileInfo{.size = info->size, .modified = info->modified, .is_dir = info->is_dir};
}

Status WalkFiles(const std::string& root, const VisitFn& visit) {
  return Walk(root, [&visit](const WalkEntry& entry) {
    if (entry.IsDir()) return WalkStep::kContinue;
    if (auto info = entry.Info(); info) {
      visit(entry.path(), std::string(entry.name()),
            FileInfo{.size = info->size, .modified = info->modified, .is_dir = info->is_dir});
    }
    return WalkStep::kContinue;
  });
}

Status RenameFile(const std::string& from, const std::string& to) { return RenamePath(from, to); }

std::string_view Extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

bool EnvelopeUID(std::string_view name, std::string& uid) {
  if (Extension(name) != ".json") return false;
  uid.assign(name.substr(0, name.size() - 5));
  return true;
}

}  // namespace corvane::spool
