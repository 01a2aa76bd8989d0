// Test support: an Ed25519 key pair that signs manifests the way the release
// process does. Header-only, for tests; never linked into the agent.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::update::testing {

inline std::string EncodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class SigningKey {
 public:
  // A fresh key pair.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("cannot make an Ed25519 key");
  }
  // The private key in a PEM file (as `openssl genpkey -algorithm ed25519` writes it).
  explicit SigningKey(const std::string& pem_path) : key_(nullptr, &EVP_PKEY_free) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(pem_path.c_str(), "r"),
                                                       &std::fclose);
    if (file) key_.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key_) throw std::runtime_error("cannot read the key in " + pem_path);
  }

  // Base64 of the 32-byte public key, as a build carries it.
  std::string PublicBase64() const {
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
    return EncodeBase64(raw);
  }

  // The raw 64-byte signature over `message`.
  std::string SignRaw(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      throw std::runtime_error("cannot sign");
    }
    return signature;
  }

  // A signature file as the release process writes it.
  std::string SignatureFile(std::string_view message) const {
    return "untrusted comment: signature from the release key\n" + EncodeBase64(SignRaw(message)) +
           "\n";
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace corvane::update::testing
