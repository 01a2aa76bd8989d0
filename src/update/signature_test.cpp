/*
 * Exercises Verify and FormatSignatureFile against constant keys and signatures, so no test has to
 * sign anything. One test feeds Verify the layouts it must accept, one writes a signature file and
 * reads it back, and one walks a table of refusals. The refusals check both the exact message and
 * the sentinel behind it, because callers branch on the sentinel while operators read the text.
 */
#include "update/signature.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"

namespace corvane::update {
namespace {

// Fixed vectors, made once with two fresh Ed25519 keys, so the verifier is
// checked the same way on every platform, with or without a signing library.
const std::string kManifest = "{\"version\":\"v0.1.3\"}\n";
const std::string kPublicKey = "39bneW3T+3QxcFbDWHo2tIS7rRBEWGkytoFtIFAmLJ8=";
// A well-formed key that did not sign kManifest, so the "another key" case gets past the key
// checks and fails at the signature itself.
const std::string kOtherPublicKey = "J09aghHHxSBk7C0T21hH0ftd2XkuQKStP9h8cDMmrgI=";
// kManifest signed with the key of kPublicKey.
const std::string kSignatureLine =
    "cNjvNr2JaANC6RqNdki8MPFJ6GKh1aJTUPT5k4LSWoOZPlvJqqO4MekSJbBHfjx+FtBw6fuFk4+6a0NTEHmHAw==";
// "Ed", an eight-byte key id, then the 64 signature bytes above.
const std::string kTaggedLine =
    "RWRra2tra2tra3DY7za9iWgDQukajXZIvDDxSehiodWiU1D0+"
    "ZOC0lqDmT5byaqjuDHpEiWwR348fhbQcOn7hZOPumtDUxB5hwM=";
// 31 bytes: one short of a key.
const std::string kShortKey = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2traw==";

TEST(Verify, AcceptsTheSignatureFileInItsUsualForms) {
  const std::string& line = kSignatureLine;
  // A signature with or without a comment line, with LF or CRLF endings, and with blank lines and
  // indentation around it. In the last form the text after the signature must be ignored.
  const std::string forms[] = {
      "untrusted comment: signature from the release key\n" + line + "\n",
      line,
      "untrusted comment: x\r\n" + line + "\r\n",
      "\n\n   untrusted comment: indented\n\t" + line + "  \nanything after is not read\n",
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    // The spaces and line break around the key must not matter either.
    auto verified = Verify(kManifest, form, "  " + kPublicKey + "\n");
    // The error is read only when the expectation fails, since gtest evaluates the streamed part
    // just then.
    EXPECT_TRUE(verified) << verified.error().text();
  }
}

TEST(FormatSignatureFile, WritesWhatVerifyReads) {
  // FormatSignatureFile takes the raw 64 bytes and does the base64 itself, so the constant is
  // decoded first.
  const std::string raw = *DecodeBase64(kSignatureLine);
  // A line break in the comment must not start a line the agent would take
  // for the signature.
  const std::string file = FormatSignatureFile("release v0.1.3\nby us", raw);
  // The line break became one space, which keeps the file at two lines.
  EXPECT_EQ(file, "untrusted comment: release v0.1.3 by us\n" + kSignatureLine + "\n");
  EXPECT_TRUE(Verify(kManifest, file, kPublicKey));
}

TEST(Verify, RefusesWithTheReason) {
  const std::string& good = kSignatureLine;
  const std::string& tagged = kTaggedLine;
  std::string one_byte_changed = kManifest;
  // Turns "version" into "vVrsion": the length stays the same, so only the signature can tell the
  // difference.
  one_byte_changed[3] = 'V';
  struct Case {
    std::string name;
    std::string manifest;
    std::string signature;
    std::string public_key;
    std::string want;
    const Sentinel* sentinel;
  };
  // The first row lacks both key and signature and expects the complaint about the key, which pins
  // the order of the checks. ErrNotSigned covers input that cannot be checked at all;
  // ErrBadSignature covers a well-formed signature that does not match.
  const Case cases[] = {
      {"no key, no signature", kManifest, "", "  ",
       "release is not signed: this build carries no public key", &ErrNotSigned},
      {"key not base64", kManifest, good, "not a key",
       "release is not signed: the compiled-in public key is malformed", &ErrNotSigned},
      {"key of 31 bytes", kManifest, good, kShortKey,
       "release is not signed: the compiled-in public key is malformed", &ErrNotSigned},
      {"empty file", kManifest, "", kPublicKey, "release is not signed: no signature line",
       &ErrNotSigned},
      {"only comments", kManifest, "untrusted comment: a\n\n", kPublicKey,
       "release is not signed: no signature line", &ErrNotSigned},
      {"capital comment", kManifest, "Untrusted comment: a\n" + good, kPublicKey,
       "release is not signed: signature line is not base64", &ErrNotSigned},
      {"other comment first", kManifest, "# signed\n" + good, kPublicKey,
       "release is not signed: signature line is not base64", &ErrNotSigned},
      {"padding dropped", kManifest, good.substr(0, good.size() - 2), kPublicKey,
       "release is not signed: signature line is not base64", &ErrNotSigned},
      {"74 bytes", kManifest, tagged, kPublicKey,
       "release is not signed: signature is 74 bytes, want 64", &ErrNotSigned},
      {"one byte changed", one_byte_changed, good, kPublicKey, "signature does not verify",
       &ErrBadSignature},
      {"newline added", kManifest + "\n", good, kPublicKey, "signature does not verify",
       &ErrBadSignature},
      {"another key", kManifest, good, kOtherPublicKey, "signature does not verify",
       &ErrBadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = Verify(c.manifest, c.signature, c.public_key);
    // ASSERT, not EXPECT: the next lines read error(), which needs a failed result. It also ends
    // the test, so later rows do not run.
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text(), c.want);
    EXPECT_TRUE(Is(verified.error(), *c.sentinel));
  }
}

}  // namespace
}  // namespace corvane::update
