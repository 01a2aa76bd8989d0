#include "update/signature.hpp"

#include <gtest/gtest.h>

#include "update/test_signing.hpp"

namespace corvane::update {
namespace {

using testing::EncodeBase64;
using testing::SigningKey;

const std::string kManifest = "{\"version\":\"v0.1.3\"}\n";

TEST(Verify, AcceptsTheSignatureFileInItsUsualForms) {
  SigningKey key;
  const std::string line = EncodeBase64(key.SignRaw(kManifest));
  const std::string forms[] = {
      key.SignatureFile(kManifest),
      line,
      "untrusted comment: x\r\n" + line + "\r\n",
      "\n\n   untrusted comment: indented\n\t" + line + "  \nanything after is not read\n",
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    auto verified = Verify(kManifest, form, "  " + key.PublicBase64() + "\n");
    EXPECT_TRUE(verified) << verified.error().text();
  }
}

TEST(Verify, RefusesWithTheReason) {
  SigningKey key;
  SigningKey other;
  const std::string good = EncodeBase64(key.SignRaw(kManifest));
  // A line carrying an algorithm tag and a key id before the 64 bytes.
  const std::string tagged = EncodeBase64("Ed" + std::string(8, 'k') + key.SignRaw(kManifest));
  std::string one_byte_changed = kManifest;
  one_byte_changed[3] = 'V';
  struct Case {
    std::string name;
    std::string manifest;
    std::string signature;
    std::string public_key;
    std::string want;
    const Sentinel* sentinel;
  };
  const Case cases[] = {
      {"no key, no signature", kManifest, "", "  ",
       "release is not signed: this build carries no public key", &ErrNotSigned},
      {"key not base64", kManifest, good, "not a key",
       "release is not signed: the compiled-in public key is malformed", &ErrNotSigned},
      {"key of 31 bytes", kManifest, good, EncodeBase64(std::string(31, 'k')),
       "release is not signed: the compiled-in public key is malformed", &ErrNotSigned},
      {"empty file", kManifest, "", key.PublicBase64(), "release is not signed: no signature line",
       &ErrNotSigned},
      {"only comments", kManifest, "untrusted comment: a\n\n", key.PublicBase64(),
       "release is not signed: no signature line", &ErrNotSigned},
      {"capital comment", kManifest, "Untrusted comment: a\n" + good, key.PublicBase64(),
       "release is not signed: signature line is not base64", &ErrNotSigned},
      {"other comment first", kManifest, "# signed\n" + good, key.PublicBase64(),
       "release is not signed: signature line is not base64", &ErrNotSigned},
      {"padding dropped", kManifest, good.substr(0, good.size() - 2), key.PublicBase64(),
       "release is not signed: signature line is not base64", &ErrNotSigned},
      {"74 bytes", kManifest, tagged, key.PublicBase64(),
       "release is not signed: signature is 74 bytes, want 64", &ErrNotSigned},
      {"one byte changed", one_byte_changed, good, key.PublicBase64(), "signature does not verify",
       &ErrBadSignature},
      {"newline added", kManifest + "\n", good, key.PublicBase64(), "signature does not verify",
       &ErrBadSignature},
      {"another key", kManifest, good, other.PublicBase64(), "signature does not verify",
       &ErrBadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = Verify(c.manifest, c.signature, c.public_key);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text(), c.want);
    EXPECT_TRUE(Is(verified.error(), *c.sentinel));
  }
}

}  // namespace
}  // namespace corvane::update
