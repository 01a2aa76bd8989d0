#include "base/log_file.hpp"

#include "base/files.hpp"

namespace corvane {

RotatingLogFile::RotatingLogFile(std::string path, std::uint64_t max_bytes, int keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep), bound_(max_bytes) {
  open();
}

std::string RotatingLogFile::old(int n) const { return path_ + "." + std::to_string(n); }

void RotatingLogFile::open() {
  auto opened = AppendFile::Open(path_, kDataFileMode);
  if (opened) {
    file_.emplace(std::move(*opened));
  } else {
    file_.reset();
  }
}

// Moves "<path>.0" to "<path>.1", each older file one further first. Stops
// at the first file that will not move, so that nothing is renamed over a
// file still in place; "<path>.0" then waits for the next rotation.
bool RotatingLogFile::shiftOlder() {
  (void)RemoveFile(old(keep_));
  for (int n = keep_ - 1; n >= 0; --n) {
    if (!StatPath(old(n), Links::kNoFollow)) continue;
    if (!RenamePath(old(n), old(n + 1))) return false;
  }
  return true;
}

void RotatingLogFile::rotate() {
  file_.reset();
  bool moved = false;
  if (keep_ <= 0) {
    moved = RemoveFile(path_).has_value();
  } else if (!StatPath(old(0), Links::kNoFollow) || shiftOlder()) {
    // "<path>.0" is free (a rotation cut short is finished first).
    moved = RenamePath(path_, old(0)).has_value();
    if (moved) shiftOlder();
  }
  open();
  bound_ = moved || !file_ ? max_bytes_ : file_->size() + max_bytes_;
}

void RotatingLogFile::Write(std::string_view line) {
  if (!file_) open();
  if (file_ && file_->size() > 0 && file_->size() + line.size() > bound_) rotate();
  if (!file_) return;
  if (!file_->Write(line)) file_.reset();  // reopened for the next line
}

}  // namespace corvane
