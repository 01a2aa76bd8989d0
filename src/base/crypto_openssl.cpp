/*
 * Implements hashing, random bytes and Ed25519 on OpenSSL's EVP and RAND interfaces. Key and
 * digest contexts are held in unique_ptr with OpenSSL's own free functions, so early returns
 * release them. Deriving a public key and signing both load the seed through one helper, which
 * checks its length; verifying turns every failure into false.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

#include "base/crypto.hpp"
#include "base/crypto_backend.hpp"

namespace corvane {

namespace detail {

Status Sha256(std::span<const std::byte> data, Sha256Digest& digest) {
  unsigned int size = 0;
  // EVP_sha256 writes 32 bytes, exactly the size of `digest`.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return Fail(Error("computing SHA-256: the crypto library failed"));
  }
  return {};
}

}  // namespace detail

Status FillRandom(std::span<std::byte> out) {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) {
    std::array<char, 256> reason{};
    // Takes the oldest error from this thread's OpenSSL queue and turns it into text, cut to fit
    // the buffer.
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    return Fail(Error(std::string("reading the random source: ") + reason.data()));
  }
  return {};
}

bool VerifyEd25519(std::string_view public_key, std::string_view signature,
                   std::string_view message) {
  // Lengths are checked before OpenSSL reads the raw bytes.
  if (public_key.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a separate
  // digest for it.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Ed25519 needs the whole message in one call. Only 1 means valid: 0 is a mismatch and other
  // values are errors, so a plain truth test would be wrong.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Turns a raw seed into a key object that the caller owns. The length check gives a wrong size its
// own message, apart from a failure inside OpenSSL.
Result<PKey> privateKey(std::string_view seed) {
  if (seed.size() != kEd25519KeyBytes) return Fail(Error("the private key is not 32 bytes"));
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed.data()),
                                        seed.size()),
           &EVP_PKEY_free);
  if (!key) return Fail(Error("reading the private key: the crypto library failed"));
  return key;
}

}  // namespace

Result<std::string> Ed25519PublicKey(std::string_view seed) {
  auto key = privateKey(seed);
  if (!key) return Fail(key.error());
  std::string out(kEd25519KeyBytes, '\0');
  // Goes in as the room available and comes back as the bytes written, which is why it is compared
  // afterwards.
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(out.data()),
                                  &size) != 1 ||
      size != kEd25519KeyBytes) {
    return Fail(Error("deriving the public key: the crypto library failed"));
  }
  return out;
}

Result<std::string> SignEd25519(std::string_view seed, std::string_view message) {
  auto key = privateKey(seed);
  if (!key) return Fail(key.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(kEd25519SignatureBytes, '\0');
  std::size_t size = signature.size();
  // The order matters: the context must exist before it is set up, and be set up before it signs.
  // `size` is again room in, length out, and anything but 64 bytes is refused.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != kEd25519SignatureBytes) {
    return Fail(Error("signing: the crypto library failed"));
  }
  return signature;
}

}  // namespace corvane
