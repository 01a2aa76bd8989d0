/*
 * Pins the exact text the JSON writer produces and the rules by which the reader accepts or
 * rejects values. The writer tests compare whole output strings, covering escapes, key order,
 * indentation and number forms. The reader tests parse small documents; most then pass the object
 * to the field readers and check the status or the stored value.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace corvane {
namespace {

namespace json = boost::json;

TEST(JsonWrite, EscapesStringsForSafeEmbedding) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"back\\slash", R"("back\\slash")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff utf8", "\"bad\\ufffd utf8\""},
      {"caf\xc3\xa9 \xf0\x9f\x93\xbb", "\"caf\xc3\xa9 \xf0\x9f\x93\xbb\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JsonQuote(c.in), c.want);
  }
}

TEST(JsonWrite, SortsMapKeysByByteOrderAtEveryDepth) {
  // Uppercase sorts before lowercase in byte order, so B (0x42) precedes a (0x61) and b (0x62).
  json::object inner{{"b", 1}, {"B", 2}, {"a", nullptr}};
  json::object outer{{"zeta", json::array{inner}}, {"alpha", inner}, {"Zed", true}};
  EXPECT_EQ(WriteJson(outer, KeyOrder::kSorted),
            R"({"Zed":true,"alpha":{"B":2,"a":null,"b":1},"zeta":[{"B":2,"a":null,"b":1}]})");
  EXPECT_EQ(WriteJson(outer, KeyOrder::kAsGiven),
            R"({"zeta":[{"b":1,"B":2,"a":null}],"alpha":{"b":1,"B":2,"a":null},"Zed":true})");
}

TEST(JsonWrite, IndentsInFieldOrderWithTwoSpaces) {
  json::object o{{"b", "x"}, {"a", json::array{1, 2}}, {"e", json::object{}}, {"f", json::array{}}};
  EXPECT_EQ(WriteJsonIndented(o),
            "{\n  \"b\": \"x\",\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {},\n  \"f\": []\n}");
}

TEST(JsonWrite, NumbersKeepTheirShortestExactForm) {
  struct Case {
    json::value in;
    std::string want;
  };
  // The notation changes at 1e21 and below 1e-6: 1e20 is written out in full, and 0.000001 stays
  // fixed while 1e-7 takes an exponent. A whole double such as 3.0 loses its fraction.
  const Case cases[] = {
      {json::value(9223372036854775807LL), "9223372036854775807"},
      {json::value(18446744073709551615ULL), "18446744073709551615"},
      {json::value(-42), "-42"},
      {json::value(851.0125), "851.0125"},
      {json::value(0.1), "0.1"},
      {json::value(3.0), "3"},
      {json::value(1e21), "1e+21"},
      {json::value(1e20), "100000000000000000000"},
      {json::value(1e-7), "1e-7"},
      {json::value(0.000001), "0.000001"},
      {json::value(-0.5), "-0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(WriteJson(c.in, KeyOrder::kSorted), c.want);
  }
}

TEST(JsonRead, MatchesKeysWithoutCaseAndTheLastNonNullWins) {
  // Each matching key replaces the one before, "a" and then "b"; the null is skipped, so "b"
  // remains.
  auto v = ParseJson(R"({"SOURCEID": "a", "sourceId": "b", "sourceid": null, "other": 1})");
  ASSERT_TRUE(v);
  std::string out = "untouched";
  ASSERT_TRUE(ReadString(v->get_object(), "sourceId", out));
  EXPECT_EQ(out, "b");
  std::string absent = "keep";
  ASSERT_TRUE(ReadString(v->get_object(), "missing", absent));
  EXPECT_EQ(absent, "keep");
}

TEST(JsonRead, RejectsValuesOfTheWrongType) {
  struct Case {
    std::string text;
    bool ok;
  };
  // 1e3 and 1.0 are whole but parse as doubles, which ReadInt refuses; 18446744073709551615 parses
  // as unsigned and exceeds the int64 maximum. Null counts as absent, so it succeeds.
  const Case int_cases[] = {
      {R"({"n": 5})", true},
      {R"({"n": -5})", true},
      {R"({"n": null})", true},
      {R"({"n": 1.5})", false},
      {R"({"n": 1e3})", false},
      {R"({"n": 1.0})", false},
      {R"({"n": "5"})", false},
      {R"({"n": true})", false},
      {R"({"n": 18446744073709551615})", false},
      // Every spelling of the key is checked, not only the one that wins.
      {R"({"n": 1.5, "N": 5})", false},
      {R"({"N": 5, "n": "5"})", false},
      {R"({"n": 5, "N": null})", true},
      {R"({"n": null, "N": 5})", true},
  };
  for (const auto& c : int_cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseJson(c.text);
    ASSERT_TRUE(v);
    std::int64_t n = 0;
    EXPECT_EQ(ReadInt(v->get_object(), "n", n).has_value(), c.ok);
  }
  auto v = ParseJson(R"({"s": 5, "b": "true"})");
  std::string s;
  bool b = false;
  auto bad_string = ReadString(v->get_object(), "s", s);
  ASSERT_FALSE(bad_string);
  EXPECT_EQ(bad_string.error().text(), "s: expected a string, got number 5");
  EXPECT_FALSE(ReadBool(v->get_object(), "b", b));
}

// The literal is split after \xF1 because the "a" that follows is a hex digit and would be read as
// part of the escape.
TEST(JsonRead, StrayBytesReadAsReplacementCharacters) {
  // A Latin-1 "ñ" and a lone continuation byte, in a value and in a key.
  auto v = ParseJson(
      "{\"alias\": \"Se\xF1"
      "al 1\", \"k\x80\": [\"ok\"]}");
  ASSERT_TRUE(v) << v.error().text();
  std::string alias;
  ASSERT_TRUE(ReadString(v->get_object(), "alias", alias));
  EXPECT_EQ(alias, "Se\uFFFDal 1");
  EXPECT_NE(v->get_object().find("k\uFFFD"), v->get_object().end());

  // With the enclosing object this nests 101 levels, beyond Boost.JSON's default depth of 32 but
  // within the 1000 that ParseJson allows.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(ParseJson("{\"extra\": " + deep + "}"));
}

TEST(JsonRead, RejectsMalformedDocuments) {
  // In turn: no value at all, an unclosed object, a leading byte order mark, a trailing comma, and
  // text after the document.
  for (const char* text : {"", "{", "\xEF\xBB\xBF{}", "{\"a\":1,}", "{} x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseJson(text));
  }
}

}  // namespace
}  // namespace corvane
