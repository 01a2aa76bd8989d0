/*
 * Checks hashing, base64 and Ed25519 against fixed known answers. Base64 is also run backwards for
 * accepted inputs, and the signature tests alter one input at a time to show that each of them
 * counts.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Reads two digits at a time, so "d75a" becomes the bytes 0xd7 and 0x5a. A last odd digit is
// dropped, and a pair that does not start with a hex digit makes std::stoi throw.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Sha256, KnownDigests) {
  // The empty span has a null data pointer, so this also covers hashing with no buffer at all.
  EXPECT_EQ(*Sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(*Sha256Hex(std::as_bytes(std::span(abc))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DecodeBase64, AcceptsOnlyWholePaddedGroups) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The "+/+/" row uses the last two digit values, 62 and 63: their bits 111110 111111 111110
  // 111111 regroup into fb ff bf.
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YQ", std::nullopt},        // padding missing
      {"YQ=", std::nullopt},       // short group
      {"Y===", std::nullopt},      // too much padding
      {"YQ==YQ==", std::nullopt},  // padding inside
      {"YW J", std::nullopt},      // white space
      {"YW-_", std::nullopt},      // URL alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.want);
    // Refused texts have no bytes to encode; for the others, encoding must give back the very same
    // text.
    if (c.want) {
      EXPECT_EQ(EncodeBase64(*c.want), c.text);
    }
  }
}

TEST(VerifyEd25519, ChecksTheStandardTestVectorAndRefusesAnyChange) {
  // The first test vector of RFC 8032: an empty message.
  const std::string key =
      FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string signature = FromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
      "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(VerifyEd25519(key, signature, ""));
  EXPECT_FALSE(VerifyEd25519(key, signature, "\n"));
  std::string changed = signature;
  // Flips a single bit, leaving the length valid, so the refusal comes from the signature check
  // itself.
  changed[10] ^= 1;
  EXPECT_FALSE(VerifyEd25519(key, changed, ""));
  // Dropping one byte leaves 31 or 63, which the length check refuses.
  EXPECT_FALSE(VerifyEd25519(key.substr(1), signature, ""));
  EXPECT_FALSE(VerifyEd25519(key, signature.substr(1), ""));
}

TEST(SignEd25519, MakesTheStandardTestVectorFromTheSeed) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so the checks below do not run on Windows.
  GTEST_SKIP() << "releases are signed on Linux only";
#endif
  // The first test vector of RFC 8032 again, from its private key.
  const std::string seed =
      FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(*Ed25519PublicKey(seed),
            FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  EXPECT_EQ(*SignEd25519(seed, ""),
            FromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a"
                    "33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  // Both functions must report a bad seed length with the same text, for 31 bytes as for none.
  EXPECT_EQ(SignEd25519(seed.substr(1), "").error().text(), "the private key is not 32 bytes");
  EXPECT_EQ(Ed25519PublicKey("").error().text(), "the private key is not 32 bytes");
}

}  // namespace
}  // namespace corvane
