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

// Moves "<path>.0" to "<path>.1", each older file one further first, into
// the lowest free place; with none free the oldest moves to "<path>.<keep+1>".
// It is removed only once the whole chain has moved: a file that will not move
// (a viewer holds it on Windows) stops the shift where it stands, nothing is
// renamed over a file still in place, and the one past the kept ones waits
// for the next rotation. So an old file is dropped only when another took its
// place.
bool RotatingLogFile::shiftOlder() {
  int free_at = 1;
  while (free_at <= keep_ && StatPath(old(free_at), Links::kNoFollow)) ++free_at;
  for (int n = free_at - 1; n >= 0; --n) {
    if (!RenamePath(old(n), old(n + 1))) return false;
  }
  (void)RemoveFile(old(keep_ + 1));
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
