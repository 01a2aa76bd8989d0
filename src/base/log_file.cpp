#include "base/log_file.hpp"

#include <filesystem>

namespace corvane {

namespace fs = std::filesystem;

RotatingLogFile::RotatingLogFile(std::string path, std::uint64_t max_bytes, int keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep) {
  open();
}

void RotatingLogFile::open() {
  std::error_code ec;
  const bool existed = fs::exists(path_, ec);
  file_.open(path_, std::ios::binary | std::ios::app);
  if (!existed) {
    // The log names paths and addresses of the site: data, not for everyone.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
  const auto size = fs::file_size(path_, ec);
  size_ = ec ? 0 : size;
}

void RotatingLogFile::rotate() {
  file_.close();
  std::error_code ec;
  const auto old = [&](int n) { return path_ + "." + std::to_string(n); };
  fs::remove(old(keep_), ec);
  for (int n = keep_ - 1; n >= 1; --n) fs::rename(old(n), old(n + 1), ec);
  if (keep_ > 0) {
    fs::rename(path_, old(1), ec);
  } else {
    fs::remove(path_, ec);
  }
  open();
}

void RotatingLogFile::Write(std::string_view line) {
  if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
  if (!file_.is_open()) open();
  file_.write(line.data(), static_cast<std::streamsize>(line.size()));
  file_.flush();
  if (!file_) {
    file_.close();
    file_.clear();
    return;
  }
  size_ += line.size();
}

}  // namespace corvane
