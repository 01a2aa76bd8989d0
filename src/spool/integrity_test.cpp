/*
 * Runs CheckEntry over a table of envelopes paired with prefixes of one 64-byte buffer, comparing
 * the exact error text. A final entry keeps the length and changes one byte, which the digest
 * alone can reveal.
 */
#include "spool/integrity.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"

namespace corvane::spool {
namespace {

TEST(CheckEntry, NamesWhatIsDamaged) {
  const std::vector<std::byte> audio(64, std::byte{'a'});
  const std::string sha = *Sha256Hex(audio);
  std::string upper = sha;
  // The unsigned char cast keeps a negative char out of std::toupper, where it would be undefined.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string whole = R"({"audio":{"byteLength":64,"sha256":")" + sha + R"("}})";
  struct Case {
    std::string envelope;
    std::size_t audio_size;
    std::string want;  // empty: intact
  };
  // Cutting the full envelope at 20 characters ends it inside the "byteLength" key. The last row
  // records no length, so its 63 bytes get past the size comparison and fail on the digest.
  const Case cases[] = {
      {whole, 64, ""},
      {R"({"audio":{"byteLength":64,"sha256":")" + upper + R"("}})", 64, ""},
      {R"({"callUid":"x"})", 64, ""},  // records nothing to check
      {R"({"audio":null})", 64, ""},
      {R"({"audio":{"byteLength":64}})", 64, ""},
      {std::string(40, '\0'), 64, "the envelope is not JSON"},
      {whole.substr(0, 20), 64, "the envelope is not JSON"},
      {"[1,2]", 64, "the envelope is not a JSON object"},
      {R"({"audio":"x"})", 64, "the envelope's audio record is malformed"},
      {R"({"audio":{"byteLength":"64"}})", 64, "the envelope's audio record is malformed"},
      {R"({"audio":{"sha256":7}})", 64, "the envelope's audio record is malformed"},
      {whole, 63, "the audio is 63 bytes, the envelope says 64"},
      {whole, 0, "the audio is 0 bytes, the envelope says 64"},
      {R"({"audio":{"sha256":")" + sha + R"("}})", 63,
       "the audio's SHA-256 does not match the envelope's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    // audio_size must stay within 64, or the range would run past the buffer's end.
    const Entry entry{c.envelope,
                      std::vector<std::byte>(audio.begin(), audio.begin() + c.audio_size)};
    const Status checked = CheckEntry(entry);
    // Success maps to an empty string, so one comparison covers intact and damaged rows.
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.want);
  }
  Entry flipped{whole, audio};
  flipped.audio[10] = std::byte{'b'};
  EXPECT_EQ(CheckEntry(flipped).error().text(),
            "the audio's SHA-256 does not match the envelope's");
}

}  // namespace
}  // namespace corvane::spool
