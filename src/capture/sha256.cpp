/*
 * Hashes a byte range in one OpenSSL call and spells the digest out as hexadecimal text.
 */
#include "capture/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace corvane::capture {

Result<std::string> Sha256Hex(std::span<const std::byte> data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return Fail(Error("computing SHA-256: the crypto library failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const unsigned char b : digest) {
    // The upper four bits come first, so the byte 0xa7 becomes "a7"; both indexes stay within 0 to
    // 15.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace corvane::capture
