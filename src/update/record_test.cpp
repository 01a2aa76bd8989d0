/*
 * Exercises the record functions on real files, each test in its own temporary folder. The tests
 * cover the exact bytes on disk and the way back, texts that must not count as a record, and
 * deletion with its logging.
 */
#include "update/record.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "support/process.hpp"

namespace corvane::update {
namespace {

using corvane::testing::ReadTextFile;
using corvane::testing::TempDir;
using corvane::testing::WriteTextFile;

TEST(UpdateRecord, RoundTripsWithBackslashesDoubledOnDisk) {
  TempDir dir;
  const std::string path = dir / kStateFileName;
  const State state{.installed = "v0.1.3",
                    .previous = "v0.1.2",
                    .previous_exe = R"(C:\Program Files\Auvron\corvane-agent.exe.old)",
                    .boots = 2,
                    .installed_at = "2026-12-15T08:30:00Z"};
  ASSERT_TRUE(WriteStateFile(path, state));
  // Pins the key order, the indentation and the final newline. `taken_back` is left at 0, so its
  // key must not appear.
  EXPECT_EQ(ReadTextFile(path),
            "{\n"
            "  \"installedVersion\": \"v0.1.3\",\n"
            "  \"previousVersion\": \"v0.1.2\",\n"
            "  \"previousExe\": \"C:\\\\Program Files\\\\Auvron\\\\corvane-agent.exe.old\",\n"
            "  \"startsWithoutAHandshake\": 2,\n"
            "  \"installedAt\": \"2026-12-15T08:30:00Z\"\n"
            "}\n");
  // Compares all fields through State's defaulted operator==, including the one absent from the
  // file.
  EXPECT_EQ(ReadStateFile(path), state);
#ifndef _WIN32  // access lists stand for modes there, tested in base
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
}

TEST(UpdateRecord, WhatIsNotARecordReadsAsNoneAndStays) {
  TempDir dir;
  const std::string path = dir / kStateFileName;
  // In order: broken JSON, an empty installed version, none at all, a count given as a string, and
  // a value that is not an object.
  const std::string texts[] = {
      "{not json",
      R"({"installedVersion":"","previousVersion":"v0.1.2"})",
      R"({"previousVersion":"v0.1.2"})",
      R"({"installedVersion":"v0.1.3","startsWithoutAHandshake":"2"})",
      "[]",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    WriteTextFile(path, text);
    EXPECT_FALSE(ReadStateFile(path));
    // Reading must not delete or rewrite a file it rejects.
    EXPECT_EQ(ReadTextFile(path), text);
  }
  EXPECT_FALSE(ReadStateFile(dir / "missing.json"));
}

TEST(UpdateRecord, ClearingDeletesAndAMissingRecordIsNoProblem) {
  TempDir dir;
  std::string logged;
  Logger log([&](std::string_view line) { logged += line; });
  const std::string path = dir / kStateFileName;
  // "{}" would not read as a record, yet it must be deleted: clearing does not look at the
  // content.
  WriteTextFile(path, "{}");
  ClearStateFile(path, log);
  EXPECT_FALSE(std::filesystem::exists(path));
  ClearStateFile(path, log);
  // Covers both calls above, the deletion and the one that found no file.
  EXPECT_EQ(logged, "");
  // A folder where the record should be cannot be unlinked: logged, kept.
  std::filesystem::create_directory(path);
  ClearStateFile(path, log);
  EXPECT_NE(logged.find("level=WARN msg=\"could not clear the update record\" err="),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace corvane::update
