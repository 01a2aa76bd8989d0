/*
 * Pins down the exact bytes of the outgoing messages and the strictness of the decoders. Outgoing
 * text is compared as whole strings, so a change in key order, escaping or spacing fails a test.
 * The decoding tests check both the accepted fields and the inputs that must give an error.
 */
#include "stream/messages.hpp"

#include <gtest/gtest.h>

namespace corvane::stream {
namespace {

TEST(Messages, HelloHasSortedKeysAndOneTrailingNewline) {
  EXPECT_EQ(HelloMessage("v0.1.2", "0d6c<&>", "site-1"),
            "{\"agentVersion\":\"v0.1.2\",\"dispatchCenterId\":\"0d6c\\u003c\\u0026\\u003e\","
            "\"sourceId\":\"site-1\",\"type\":\"hello\"}\n");
}

TEST(Messages, ReadyIsDecodedStrictly) {
  struct Case {
    std::string text;
    bool ok;
    Ready want;
  };
  // The wanted values follow the field order type, protocol version, center name, agency count.
  // The number 1e3 is refused although its value is whole, and a JSON null is accepted with every
  // field at its default.
  const Case cases[] = {
      {R"({"type":"ready"})", true, {"ready", 0, "", 0}},
      {R"({"AGENCYcount":3,"type":"ready","protocolVersion":2,"dispatchCenterName":"N","x":[]})",
       true,
       {"ready", 2, "N", 3}},
      {"null", true, {}},
      {R"({"type":"ready","agencyCount":"3"})", false, {}},
      {R"({"type":"ready","agencyCount":1.5})", false, {}},
      {R"({"type":"ready","agencyCount":1e3})", false, {}},
      {R"(["ready"])", false, {}},
      {R"({"type":"ready")", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ready = DecodeReady(c.text);
    // ASSERT leaves the test on a mismatch, so the field checks below never dereference a failed
    // result.
    ASSERT_EQ(ready.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(ready->type, c.want.type);
    EXPECT_EQ(ready->protocol_version, c.want.protocol_version);
    EXPECT_EQ(ready->dispatch_center_name, c.want.dispatch_center_name);
    EXPECT_EQ(ready->agency_count, c.want.agency_count);
  }
}

TEST(Messages, AckFieldsAreOptionalButTyped) {
  auto ack = DecodeAck(R"({"type":"processed"})");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, "processed");
  EXPECT_EQ(ack->call_uid, "");
  // The capital in "Type" checks that keys match without regard to case.
  ack = DecodeAck(R"({"Type":"rejected","callUid":"u","code":"C","reason":"R","message":"M"})");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, "rejected");
  EXPECT_EQ(ack->code, "C");
  EXPECT_EQ(ack->reason, "R");
  EXPECT_EQ(ack->message, "M");
  EXPECT_TRUE(ack->Terminal());
  // A field that may be absent must still have the right type when it is present.
  EXPECT_FALSE(DecodeAck(R"({"type":"processed","callUid":7})"));
  EXPECT_FALSE(DecodeAck("not json"));
}

TEST(Messages, TruncateCutsAtTheLimit) {
  // A text exactly as long as the limit is returned whole, without dots.
  EXPECT_EQ(Truncate("abc", 3), "abc");
  EXPECT_EQ(Truncate("abcd", 3), "abc...");
  EXPECT_EQ(Truncate("", 0), "");
}

TEST(CallFrame, KeepsTheEnvelopeAndItsNumbersExactly) {
  struct Case {
    std::string name;
    std::string envelope;
    std::string want;
  };
  // The first case holds numbers that a double would alter: 1234567890123456789 has more digits
  // than it can represent exactly, and 1e-7 could come back in another notation. The later cases
  // separate two fallbacks: an object without a usable callUid keeps its envelope, while input
  // that is not a single JSON object loses it and is sent as null.
  const Case cases[] = {
      {"numbers keep their text",
       R"({"callUid":"s:sys:5:1","freq":851012500,"mhz":851.0125,"big":1234567890123456789,)"
       R"("huge":123456789012345678901234567890,"neg":-0.5,"exp":1e-7,"zero":0})",
       R"({"callUid":"s:sys:5:1","envelope":{"big":1234567890123456789,"callUid":"s:sys:5:1",)"
       R"("exp":1e-7,"freq":851012500,"huge":123456789012345678901234567890,"mhz":851.0125,)"
       R"("neg":-0.5,"zero":0},"type":"call"})"},
      {"keys sorted at every depth, strings escaped again",
       R"( {"z":{"b":[1,{"y":true,"x":null}],"a":"<&>\u2028"},"callUid":"u"} )",
       R"({"callUid":"u","envelope":{"callUid":"u","z":{"a":"\u003c\u0026\u003e\u2028",)"
       R"("b":[1,{"x":null,"y":true}]}},"type":"call"})"},
      {"no callUid: the spool name", R"({"a":1})",
       R"({"callUid":"safe_uid","envelope":{"a":1},"type":"call"})"},
      {"null callUid: the spool name", R"({"callUid":null})",
       R"({"callUid":"safe_uid","envelope":{"callUid":null},"type":"call"})"},
      {"a non-string callUid is carried as it is", R"({"callUid":42})",
       R"({"callUid":42,"envelope":{"callUid":42},"type":"call"})"},
      {"a repeated key: the last wins", R"({"callUid":"a","callUid":"b"})",
       R"({"callUid":"b","envelope":{"callUid":"b"},"type":"call"})"},
      {"not JSON", R"({"callUid":"u")", R"({"callUid":"safe_uid","envelope":null,"type":"call"})"},
      {"trailing text", R"({"callUid":"u"} x)",
       R"({"callUid":"safe_uid","envelope":null,"type":"call"})"},
      {"an array", R"([{"callUid":"u"}])",
       R"({"callUid":"safe_uid","envelope":null,"type":"call"})"},
      {"null", "null", R"({"callUid":"safe_uid","envelope":null,"type":"call"})"},
      {"empty", "", R"({"callUid":"safe_uid","envelope":null,"type":"call"})"},
      {"invalid UTF-8 becomes U+FFFD", "{\"n\":\"a\xff\"}",
       R"({"callUid":"safe_uid","envelope":{"n":"a\ufffd"},"type":"call"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case passes the same fallback name, so "safe_uid" in a wanted frame shows that the
    // envelope's own callUid was not used.
    EXPECT_EQ(CallFrame("safe_uid", c.envelope), c.want);
  }
}

}  // namespace
}  // namespace corvane::stream
