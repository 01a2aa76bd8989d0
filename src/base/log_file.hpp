// A log file kept to a bounded size for runs whose standard error nobody
// reads. Not thread-safe: give it to one Logger, which writes under its lock.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace corvane {

class RotatingLogFile {
 public:
  // Appends to `path`. When a line would take the file past `max_bytes`, the
  // file becomes "<path>.1" (an older "<path>.1" becomes "<path>.2", and so
  // on), the oldest beyond `keep` old files is dropped, and a new file starts.
  RotatingLogFile(std::string path, std::uint64_t max_bytes, int keep);

  // Writes the line whole. A file that cannot be written loses the line
  // quietly: there is nowhere left to say so, and the run goes on.
  void Write(std::string_view line);

 private:
  void open();
  void rotate();

  std::string path_;
  std::uint64_t max_bytes_;
  int keep_;
  std::ofstream file_;
  std::uint64_t size_ = 0;
};

}  // namespace corvane
