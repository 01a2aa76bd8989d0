// A log file kept to a bounded size for runs whose standard error nobody
// reads. Not thread-safe: give it to one Logger, which writes under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/append_file.hpp"

namespace corvane {

class RotatingLogFile {
 public:
  // Appends to `path`, made with kDataFileMode when missing. When a line
  // would take the file past `max_bytes`, the file becomes "<path>.1" (an
  // older "<path>.1" becomes "<path>.2", and so on), the oldest beyond `keep`
  // old files is dropped, and a new file starts. The live file moves aside
  // first, through "<path>.0", and the older ones shift only once it has:
  // while someone holds it so that it cannot move (a viewer on Windows),
  // lines go on into it and the move is tried again once it has grown by
  // another `max_bytes`, so no old file is lost and no line either. An old
  // file that will not move stops the shift where it stands; the oldest then
  // waits as "<path>.<keep+1>", and is dropped only once the whole chain has
  // moved, so that no file goes while nothing takes its place.
  RotatingLogFile(std::string path, std::uint64_t max_bytes, int keep);

  // Writes the line whole. A file that cannot be written loses the line
  // quietly: there is nowhere left to say so, and the run goes on.
  void Write(std::string_view line);

 private:
  void open();
  void rotate();
  bool shiftOlder();
  std::string old(int n) const;

  std::string path_;
  std::uint64_t max_bytes_;
  int keep_;
  std::optional<AppendFile> file_;
  std::uint64_t bound_;  // the size past which the next rotation is tried
};

}  // namespace corvane
