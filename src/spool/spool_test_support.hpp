// A spool in a temporary directory with a settable clock and a captured log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "spool/spool.hpp"
#include "support/process.hpp"

namespace corvane::spool {

// 2024-05-01T12:00:00Z
inline const WallTime kNoon = WallTime(std::chrono::seconds(1714564800));

// Gives each test its own directory, so spools opened in one test share files with each other but
// not with other tests. Put and Exists work on those files directly, without going through a
// Spool.
class SpoolFixture : public ::testing::Test {
 protected:
  SpoolFixture()
      : log_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }),
        clock_(kNoon) {}

  // A failure is recorded without ending the test and comes back as null, so callers check the
  // pointer before using it.
  std::unique_ptr<Spool> Open(std::int64_t max_bytes = 1 << 30) {
    auto spool = Spool::New(root(), max_bytes, std::chrono::hours(2), log_, clock_, dropped());
    EXPECT_TRUE(spool) << spool.error().text();
    if (!spool) return nullptr;
    return std::move(*spool);
  }

  std::string root() const { return dir_ / "spool"; }
  // The parent of root(), so the spool's own directory lies inside it.
  std::string dropped() const { return dir_.path(); }
  // The name carries its extension: "pending" and "a.json" give "<root>/pending/a.json".
  std::string Path(const std::string& state, const std::string& name) const {
    return root() + "/" + state + "/" + name;
  }
  bool Exists(const std::string& state, const std::string& name) const {
    return std::filesystem::exists(Path(state, name));
  }
  // By default the file's time equals the clock's starting time, giving it an age of zero until
  // the clock moves.
  void Put(const std::string& state, const std::string& name, std::size_t size,
           WallTime modified = kNoon) {
    const std::string path = Path(state, name);
    corvane::testing::WriteTextFile(path, std::string(size, 'x'));
    SetModified(path, modified);
  }
  // The assertion returns from this function only; the calling test runs on with the old file
  // time.
  static void SetModified(const std::string& path, WallTime when) {
    std::error_code ec;
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(when),
                                     ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
  }
  // Copies under the lock, so the result stays stable while other threads log.
  std::vector<std::string> LogLines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  static std::vector<std::byte> Audio(std::size_t size, char fill = 'a') {
    return std::vector<std::byte>(size, static_cast<std::byte>(fill));
  }
  // With no sha256 and a fixed length of 1, two of these for one uid count as the same recording
  // in held(), whatever audio goes with them.
  static boost::json::value Envelope(const std::string& uid) {
    return boost::json::object{{"callUid", uid}, {"audio", {{"byteLength", 1}}}};
  }

  corvane::testing::TempDir dir_;
  // Declared before log_, whose callback uses both mu_ and lines_, so they are built first and
  // destroyed after it.
  std::mutex mu_;
  std::vector<std::string> lines_;
  Logger log_;
  FakeClock clock_;
};

}  // namespace corvane::spool
