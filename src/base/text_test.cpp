/*
 * Pins the exact output of the text helpers, mostly through tables of input and expected text.
 * Non-ASCII input is largely spelled as byte escapes, which allows malformed sequences and keeps
 * the cases independent of the source encoding.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeTheDoubleQuotedForm) {
  struct Case {
    // A std::string with an explicit length carries the embedded NUL case, which a plain C string
    // would cut short.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(D:\calls)", R"("D:\\calls")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\tb\nc\rd\a\b\f\v", R"("a\tb\nc\rd\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"<&>", R"("<&>")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatDuration, PrintsTheCompactForm) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // The cases sit on both sides of the unit changes, and 100'000'001ns checks that zeros inside a
  // fraction survive while trailing ones go.
  const Case cases[] = {
      {0s, "0s"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {128s, "2m8s"},
      {300s, "5m0s"},
      {256s, "4m16s"},
      {64s, "1m4s"},
      {3600s, "1h0m0s"},
      {3723s, "1h2m3s"},
      {250ms, "250ms"},
      {1001us, "1.001ms"},
      {1us, "1\xc2\xb5s"},
      {999ns, "999ns"},
      {-3s, "-3s"},
      {100'000'001ns, "100.000001ms"},
      {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  // The spaces here take two and three bytes, so trimming the end must step back over whole runes.
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  // Invalid bytes are not space and must survive at both ends.
  EXPECT_EQ(TrimSpace("\xffx\xff"), "\xffx\xff");
}

TEST(EqualFold, MatchesKeysWithoutRegardToCase) {
  EXPECT_TRUE(EqualFold("dispatchCenterId", "DispatchCenterID"));
  EXPECT_TRUE(EqualFold("\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"));
  EXPECT_FALSE(EqualFold("apiKey", "apiKeys"));
  EXPECT_FALSE(EqualFold("a", "b"));
}

TEST(Utf8, RejectsOverlongSurrogateAndTruncatedSequences) {
  EXPECT_TRUE(IsValidUtf8("h\xc3\xa9llo \xf0\x9f\x93\xbb"));
  // Refused at the lead byte, before any value is computed.
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));      // surrogate
  // Refused by the length check, as the lead byte promises three bytes.
  EXPECT_FALSE(IsValidUtf8("\xe2\x82"));          // truncated
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace corvane
