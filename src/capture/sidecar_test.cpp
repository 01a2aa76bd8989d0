/*
 * Pins down what the sidecar decoder accepts, what it refuses and the exact wording of its errors.
 * Most tests pass JSON text straight to DecodeSidecar, and only the file error test goes through
 * the disk. Flags are tried through the "encrypted" key, using a helper that inserts raw JSON into
 * an otherwise valid sidecar. The last test covers the call UID and its file-safe form.
 */
#include "capture/sidecar.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"

namespace corvane::capture {
namespace {

using corvane::testing::TempDir;
using corvane::testing::WriteTextFile;

// The value is pasted in as raw JSON, so the caller supplies the quotes when a string is meant. An
// empty value leaves the key out altogether, and the closing brace is added last so that both
// forms are complete objects.
Result<Sidecar> WithEncrypted(const std::string& value) {
  std::string text = R"({"start_time": 1714564800, "talkgroup": 7, "short_name": "metro")";
  if (!value.empty()) text += R"(, "encrypted": )" + value;
  return DecodeSidecar(text + "}", "call.json");
}

TEST(ReadSidecar, DecodesRecorderFlags) {
  struct Case {
    std::string raw;  // empty: key absent
    bool want;
  };
  // Each spelling appears bare and in quotes because the two take different paths: 1 is decoded as
  // a number, "1" as a string. The values 0.5 and 0.0 go through the floating-point path, where
  // only zero is false.
  const Case cases[] = {
      {"1", true},       {"true", true},        {R"("1")", true},     {R"("true")", true},
      {"3", true},       {"-1", true},          {"0.5", true},        {"2e0", true},
      {"0", false},      {"false", false},      {"null", false},      {R"("")", false},
      {R"("0")", false}, {R"("false")", false}, {R"("null")", false}, {"0.0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto sc = WithEncrypted(c.raw);
    ASSERT_TRUE(sc) << sc.error().text();
    EXPECT_EQ(sc->encrypted, c.want);
  }
}

TEST(ReadSidecar, RejectsFlagsThatAreNoBoolean) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // The expected text repeats the token as JSON, so a string keeps its quotes and can be told from
  // a bare word. A quoted "2" fails here while the bare 3 in the test above is true.
  const Case cases[] = {
      {R"("yes")", R"(sidecar call.json: not a boolean: "yes")"},
      {R"("2")", R"(sidecar call.json: not a boolean: "2")"},
      {R"("True")", R"(sidecar call.json: not a boolean: "True")"},
      {"[1]", "sidecar call.json: not a boolean: [1]"},
      {R"({"on":1})", R"(sidecar call.json: not a boolean: {"on":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto sc = WithEncrypted(c.raw);
    ASSERT_FALSE(sc);
    EXPECT_EQ(sc.error().text(), c.want);
  }
  // The radios' flags decode the same way.
  auto sc =
      DecodeSidecar(R"({"start_time": 5, "srcList": [{"src": 1, "emergency": "on"}]})", "c.json");
  ASSERT_FALSE(sc);
  // The message holds no "srcList[0]" part: a flag's error is passed up without the element's
  // index, unlike the type errors of the other keys.
  EXPECT_EQ(sc.error().text(), R"(sidecar c.json: not a boolean: "on")");
}

TEST(ReadSidecar, RejectsWrongTypesAndMissingStart) {
  struct Case {
    std::string text;
    std::string want;
  };
  // An integer is judged by how it is written, not by its value: 1e3 is refused as a
  // floating-point number and shown as 1000. The element errors carry a zero-based index, so a bad
  // second source is srcList[1]. Bare radio ids are accepted only as integers, which is why 5.5
  // and "22315" are asked to be objects.
  const Case cases[] = {
      {R"({"stop_time": 5})", "sidecar call.json has no start_time"},
      {R"({"start_time": 0, "talkgroup": 5})", "sidecar call.json has no start_time"},
      {R"({"start_time": null})", "sidecar call.json has no start_time"},
      {"null", "sidecar call.json has no start_time"},
      {R"({"start_time": 1.5})",
       "sidecar call.json: start_time: expected an integer, got number 1.5"},
      {R"({"start_time": 1e3})",
       "sidecar call.json: start_time: expected an integer, got number 1000"},
      {R"({"start_time": 9, "talkgroup": "52198"})",
       "sidecar call.json: talkgroup: expected an integer, got string"},
      {R"({"start_time": 9, "short_name": {}})",
       "sidecar call.json: short_name: expected a string, got object"},
      {R"({"start_time": 9, "srcList": {}})",
       "sidecar call.json: srcList: expected an array, got object"},
      {R"({"start_time": 9, "srcList": [{"src": 1}, 5.5]})",
       "sidecar call.json: srcList[1]: expected an object, got number 5.5"},
      {R"({"start_time": 9, "srcList": ["22315"]})",
       "sidecar call.json: srcList[0]: expected an object, got string"},
      {"[1]", "sidecar call.json: expected an object, got array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto sc = DecodeSidecar(c.text, "call.json");
    ASSERT_FALSE(sc);
    EXPECT_EQ(sc.error().text(), c.want);
  }
  auto truncated = DecodeSidecar(R"({"start_time": 9,)", "call.json");
  ASSERT_FALSE(truncated);
  // Only the prefix is compared, because the rest of the message is the parser's own wording.
  EXPECT_TRUE(truncated.error().text().starts_with("sidecar call.json: "))
      << truncated.error().text();
}

TEST(ReadSidecar, ReadsFieldsWithoutRegardToCase) {
  // The list ends with a null on purpose: it must still count as a source, so that two entries
  // come out of two elements. The unknown key shows that extra data is ignored.
  auto sc = DecodeSidecar(R"({"Start_Time": 1714564800, "STOP_TIME": 1714564805,
      "Call_Length": 4.5, "TalkGroup": -3, "short_NAME": "metro", "Freq": 851.5,
      "Audio_Type": "analog", "Talkgroup_Tag": "Ops", "unknown": [1, 2],
      "SRCLIST": [{"SRC": 9, "Pos": 0.25, "TAG": "P1", "Emergency": true}, null]})",
                          "c.json");
  ASSERT_TRUE(sc) << sc.error().text();
  EXPECT_EQ(sc->start_time, 1714564800);
  EXPECT_EQ(sc->stop_time, 1714564805);
  EXPECT_EQ(sc->call_length, 4.5);
  EXPECT_EQ(sc->talkgroup, -3);
  EXPECT_EQ(sc->short_name, "metro");
  // Exact comparison works for the fractions used in this test, since 851.5, 4.5 and 0.25 have
  // exact binary forms.
  EXPECT_EQ(sc->freq, 851.5);
  EXPECT_EQ(sc->audio_type, "analog");
  EXPECT_EQ(sc->tg_alias, "Ops");
  ASSERT_EQ(sc->src_list.size(), 2u);
  EXPECT_EQ(sc->src_list[0].src, 9);
  EXPECT_EQ(sc->src_list[0].pos, 0.25);
  EXPECT_EQ(sc->src_list[0].tag, "P1");
  EXPECT_TRUE(sc->src_list[0].emergency);
  EXPECT_EQ(sc->src_list[1].src, 0);
}

// The recorder's older sidecars list bare radio ids.
TEST(ReadSidecar, ReadsBareRadioIdsAsSources) {
  // Bare ids and objects may be mixed in one list. A bare id sets only src and leaves the other
  // members at their defaults, and a negative id is kept as it is.
  auto sc = DecodeSidecar(
      R"({"start_time": 1483228800, "srcList": [22315, {"src": 7, "tag": "P7"}, -4]})", "c.json");
  ASSERT_TRUE(sc) << sc.error().text();
  ASSERT_EQ(sc->src_list.size(), 3u);
  EXPECT_EQ(sc->src_list[0].src, 22315);
  EXPECT_EQ(sc->src_list[0].pos, 0);
  EXPECT_EQ(sc->src_list[0].tag, "");
  EXPECT_FALSE(sc->src_list[0].emergency);
  EXPECT_EQ(sc->src_list[1].tag, "P7");
  EXPECT_EQ(sc->src_list[2].src, -4);
}

TEST(ReadSidecar, FileErrorsNameTheFile) {
  TempDir dir;
  auto missing = ReadSidecar(dir / "gone.json");
  ASSERT_FALSE(missing);
  // The error has to arrive in a form that IsNotExist still recognizes, so that callers can tell a
  // missing sidecar from a bad one.
  EXPECT_TRUE(IsNotExist(missing.error()));
  WriteTextFile(dir / "bad.json", R"({"start_time": 0})");
  auto bad = ReadSidecar(dir / "bad.json");
  ASSERT_FALSE(bad);
  // The name appears without the temporary directory, which differs between runs.
  EXPECT_EQ(bad.error().text(), "sidecar bad.json has no start_time");
}

TEST(CallUID, FormatsIdentityAndFileSafeForm) {
  Sidecar sc;
  sc.start_time = 1714564800;
  sc.talkgroup = 52198;
  sc.short_name = "metro";
  EXPECT_EQ(CallUID("site-a", sc), "site-a:metro:52198:1714564800000");
  EXPECT_EQ(SafeUID(CallUID("site-a", sc)), "site-a_metro_52198_1714564800000");
  sc.short_name.clear();
  sc.talkgroup = -4;
  EXPECT_EQ(CallUID("site-a", sc), "site-a:unknown:-4:1714564800000");
  sc.short_name = "a/b\\c:d";
  // The separators of the UID are replaced along with the characters inside the short name, so no
  // colon, slash or backslash is left.
  EXPECT_EQ(SafeUID(CallUID("s", sc)), "s_a_b_c_d_-4_1714564800000");
  // Dots are kept, and the two bytes of the UTF-8 character pass through unchanged.
  EXPECT_EQ(SafeUID("..//x\xc3\xa9"), "..__x\xc3\xa9");
}

}  // namespace
}  // namespace corvane::capture
