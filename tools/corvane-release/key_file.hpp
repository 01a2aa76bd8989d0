// The release signing key on disk: a PKCS#8 PEM file holding an Ed25519
// private key, the form `openssl genpkey -algorithm ed25519` writes, so a key
// made by either tool serves the other. No function here ever puts a byte of
// the private key into an error text.
#pragma once

#include <string>

#include "base/error.hpp"

namespace corvane::release {

// An Ed25519 private key; the seed is wiped when the object dies.
class PrivateKey {
 public:
  explicit PrivateKey(std::string seed) : seed_(std::move(seed)) {}
  ~PrivateKey();
  PrivateKey(PrivateKey&& other) noexcept : seed_(std::move(other.seed_)) {}
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  PrivateKey& operator=(PrivateKey&&) = delete;

  // Base64 of the 32-byte public half, as CORVANE_RELEASE_PUBLIC_KEY takes it.
  [[nodiscard]] Result<std::string> PublicBase64() const;
  // The 64-byte signature over `message`.
  [[nodiscard]] Result<std::string> Sign(std::string_view message) const;

 private:
  std::string seed_;
};

// Reads the key at `path`. Errors: "<path> is open to other users (mode
// <m>) ..." when its group or others have any access to it, "reading the
// key: <cause>" and "<path> is not an Ed25519 private key in PEM form".
[[nodiscard]] Result<PrivateKey> ReadPrivateKey(const std::string& path);

// The names keygen gives its two files inside the chosen folder.
inline constexpr const char* kPrivateKeyName = "corvane-release.key";
inline constexpr const char* kPublicKeyName = "corvane-release.pub";

// Makes a fresh key pair in `dir` (created 0700 when missing): the private
// key created exclusively with mode 0600, then the public key's base64 and a
// newline. Returns the public key's base64. Errors: "<path> already exists;
// a private key is never replaced" (nothing written), and the file steps'.
[[nodiscard]] Result<std::string> MakeKeyPair(const std::string& dir);

}  // namespace corvane::release
