#include "spool/dir.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/files.hpp"
#include "base/walk.hpp"

namespace corvane::spool {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

class DirHandle {
 public:
  explicit DirHandle(DIR* d) : d_(d) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() {
    if (d_ != nullptr) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

}  // namespace

Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DirHandle d(::opendir(dir.c_str()));
  if (d.get() == nullptr) return Fail(PathError("open", dir, lastError()));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdir", dir, lastError()));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<FileInfo> StatFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, lastError()));
  FileInfo info;
  info.size = static_cast<std::int64_t>(st.st_size);
  info.modified = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.is_dir = S_ISDIR(st.st_mode);
  return info;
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

Status RenameFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    const auto code = lastError();
    return Fail(Error::FromCode(fmt::format("rename {} {}: {}", from, to, OsMessage(code)), code));
  }
  return {};
}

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
