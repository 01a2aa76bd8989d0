// The service log's rotation with an old file that will not move, as on
// Windows while a viewer holds it without sharing delete: the fault library
// fails every rename from or onto that name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/log_file.hpp"
#include "support/process.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ReadTextFile;
using testing::TempDir;
using testing::WriteTextFile;

class HeldFile {
 public:
  explicit HeldFile(const std::string& path) {
    ::setenv("CORVANE_FAULT", ("rename:EACCES:" + path).c_str(), 1);
  }
  ~HeldFile() { Release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  void Release() { ::unsetenv("CORVANE_FAULT"); }
};

// Everything the log's files hold, "<path>.0" and the one past the kept
// ones included.
std::string Everything(const std::string& path, int keep) {
  std::string out;
  for (int n = keep + 1; n >= -1; --n) {
    const std::string name = n < 0 ? path : path + "." + std::to_string(n);
    if (auto text = ReadFile(name)) out += *text;
  }
  return out;
}

// Rotation after rotation while one old file is held: no old file and no
// line is lost, however often the chain is tried; once the file is free, the
// chain moves on and keeps its bound.
TEST(RotatingLogFileHeld, AnOldFileAViewerHoldsCostsNoOtherFile) {
  struct Case {
    int held;
  };
  for (const Case c : {Case{1}, Case{2}}) {
    SCOPED_TRACE(c.held);
    TempDir dir;
    const std::string path = dir / "agent.log";
    for (int n = 1; n <= 3; ++n)
      WriteTextFile(path + "." + std::to_string(n), "old " + std::to_string(n) + "\n");
    RotatingLogFile log(path, 20, 3);
    std::string written;
    const auto write = [&](int i) {
      const std::string line = "line " + std::to_string(i) + " of ten\n";  // 15 bytes
      written += line;
      log.Write(line);
    };
    {
      HeldFile held(path + "." + std::to_string(c.held));
      for (int i = 1; i <= 8; ++i) write(i);
      const std::string all = Everything(path, 3);
      for (const char* old : {"old 1\n", "old 2\n", "old 3\n"}) {
        EXPECT_NE(all.find(old), std::string::npos) << old << " lost; the files hold:\n" << all;
      }
      EXPECT_NE(all.find(written), std::string::npos) << all;
      EXPECT_EQ(ReadTextFile(path + "." + std::to_string(c.held)),
                "old " + std::to_string(c.held) + "\n");
    }
    // Free again: the next bound moves everything along, the oldest beyond
    // three files goes, and nothing waits past the kept ones.
    for (int i = 9; i <= 10; ++i) write(i);
    EXPECT_FALSE(fs::exists(path + ".0"));
    EXPECT_FALSE(fs::exists(path + ".4"));
    EXPECT_EQ(ReadTextFile(path), "line 10 of ten\n");
    // Held for long, the old files were the ones to go, not a line of the run.
    EXPECT_EQ(Everything(path, 3), written);
  }
}

}  // namespace
}  // namespace corvane
