/*
 * Checks which texts count as releases, how versions rank, what ParseManifest accepts and which
 * artifact a platform gets. The first three tests walk tables of cases, with SCOPED_TRACE naming
 * the row in a failure message. The last one parses a single manifest and queries it by platform.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

namespace corvane::update {
namespace {

TEST(Versions, ReleaseGrammar) {
  struct Case {
    std::string text;
    bool release;
  };
  // Some refusals have causes that are easy to miss. "V1.2" fails because only a small v is
  // stripped, and "vv1" because only one is. "1.+2" is cut at the plus sign and leaves a trailing
  // dot, while "1 .2" keeps its inner space because trimming touches only the ends.
  const Case cases[] = {
      {"v0.1.2", true},
      {"0.1.2", true},
      {"  v0.1.2\n", true},
      {"v0.1.2-dirty", true},
      {"1.2.3+build.7", true},
      {"3", true},
      {"1.2.3.4.5", true},
      {"v07.1", true},
      {"9223372036854775807", true},
      {"", false},
      {"v", false},
      {"V1.2", false},
      {"1..2", false},
      {"1.2.", false},
      {".1", false},
      {"1.2.x", false},
      {"-1", false},
      {"dev", false},
      {"1.+2", false},
      {"vv1", false},
      {"1 .2", false},
      {"12345678901234567890", false},  // overflows
      {"1.99999999999999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsRelease(c.text), c.release);
  }
  // Parts are read as decimal numbers, so the leading zero of 07 is dropped.
  EXPECT_EQ(parseVersion(" v1.07.3-rc.1 "), (std::vector<std::int64_t>{1, 7, 3}));
}

TEST(Versions, Order) {
  struct Case {
    std::string a, b;
    int want;
  };
  // "1.10" above "1.9" shows that parts compare as numbers, not as text. Several pairs appear in
  // both directions to check that the sign flips with the arguments.
  const Case cases[] = {
      {"v0.1.2", "0.1.2", 0},        {"v1.2", "1.2.0", 0},  {"1.2", "1.2.1", -1},
      {"1.2.1", "1.2", 1},           {"1.10", "1.9", 1},    {"1.2.3-rc.1", "1.2.3", 0},
      {"1.2.3", "1.2.3+build.7", 0}, {"2", "1.99.99", 1},   {"dev", "0.0.1", -1},
      {"0.0.1", "dev", 1},           {"dev", "nightly", 0}, {"v0.1.3", "v0.1.2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
  }
}

TEST(ParseManifest, ReadsTheFieldsAndRefusesWhatIsNotAManifest) {
  struct Case {
    std::string name;
    std::string json;
    std::string want_error;  // empty: parses
  };
  // The rows that parse must carry version v0.1.3, because the loop expects it of every success. A
  // null version is no type error, unlike the number 1, and so gets the same message as an empty
  // one.
  const Case cases[] = {
      {"full", R"({"version":"v0.1.3","releasedAt":"2026-12-01","minimumVersion":"v0.1.0",
          "artifacts":[{"os":"linux","arch":"amd64","path":"a/b","sha256":"ab","bytes":12}],
          "notes":"an extra key"})",
       ""},
      {"no artifacts", R"({"version":"v0.1.3"})", ""},
      {"empty version", R"({"version":"","artifacts":[]})", "the manifest names no version"},
      {"null version", R"({"version":null})", "the manifest names no version"},
      {"quoted bytes", R"({"version":"v1","artifacts":[{"bytes":"12"}]})",
       "the manifest is not valid JSON: bytes: expected an integer, got string"},
      {"numeric version", R"({"version":1})", "the manifest is not valid JSON: "},
      {"not JSON", "v0.1.3", "the manifest is not valid JSON: "},
      {"an array", "[]", "the manifest is not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = ParseManifest(c.json);
    if (c.want_error.empty()) {
      ASSERT_TRUE(manifest) << manifest.error().text();
      EXPECT_EQ(manifest->version, "v0.1.3");
    } else {
      ASSERT_FALSE(manifest);
      // Compares only the start, so a row can leave out the detailed reason that follows the
      // prefix.
      EXPECT_TRUE(manifest.error().text().starts_with(c.want_error)) << manifest.error().text();
    }
  }
  // Parses row 0 again for the fields the loop does not look at, so the full manifest must stay
  // first in the table.
  auto full = ParseManifest(cases[0].json);
  EXPECT_EQ(full->released_at, "2026-12-01");
  EXPECT_EQ(full->minimum_version, "v0.1.0");
  ASSERT_EQ(full->artifacts.size(), 1u);
  EXPECT_EQ(full->artifacts[0].path, "a/b");
  EXPECT_EQ(full->artifacts[0].bytes, 12);
}

// "Windows" stands before the match to show that letter case counts, and "second" after it to show
// that the search stops at the first hit.
TEST(ParseManifest, ThePlatformsFirstArtifactInDocumentOrderIsTaken) {
  auto manifest = ParseManifest(R"({"version":"v1","artifacts":[
      {"os":"Windows","arch":"amd64","path":"capital"},
      {"os":"windows","arch":"amd64","path":"first"},
      {"os":"windows","arch":"amd64","path":"second"},
      {"os":"linux","arch":"amd64","path":"linux"},
      {"os":"linux","arch":"arm64","path":"linux-arm"}]})");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->For("windows", "amd64")->path, "first");
  EXPECT_FALSE(manifest->For("darwin", "amd64"));
#ifdef _WIN32
  EXPECT_EQ(ThisOS(), "windows");
  EXPECT_EQ(manifest->ForThisPlatform()->path, "first");
#else
  EXPECT_EQ(manifest->ForThisPlatform()->path,
            ThisArch() == "amd64" ? std::string("linux") : std::string("linux-arm"));
#endif
}

}  // namespace
}  // namespace corvane::update
