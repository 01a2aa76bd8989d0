// Hashing, base64, signatures and their checks. The header names no crypto library,
// so another backend can stand behind it. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane {

// SHA-256 of `data` as 64 lowercase hexadecimal digits, high nibble first.
// Fails only when the crypto library itself is unusable.
[[nodiscard]] Result<std::string> Sha256Hex(std::span<const std::byte> data);

// Fills `out` from the system's cryptographic random source.
// Failure: "reading the random source: <cause>".
[[nodiscard]] Status FillRandom(std::span<std::byte> out);

// Compares two secrets in a time that depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Decodes standard base64 (the usual alphabet, padded with "="). Nothing but
// whole padded groups is accepted: no white space, no missing "=".
std::optional<std::string> DecodeBase64(std::string_view text);

// Standard base64 of `bytes`, padded with "=", without line breaks.
std::string EncodeBase64(std::string_view bytes);

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// True when `signature` (64 bytes) is a valid pure Ed25519 signature by
// `public_key` (32 raw bytes) over `message`. Any malformed input is false.
bool VerifyEd25519(std::string_view public_key, std::string_view signature,
                   std::string_view message);

// The 32-byte public key of the Ed25519 private key `seed` (32 raw bytes; any
// 32 random bytes are a private key). Errors: "the private key is not 32
// bytes", "deriving the public key: the crypto library failed". Windows
// builds cannot sign: "signing is not available in this build".
[[nodiscard]] Result<std::string> Ed25519PublicKey(std::string_view seed);

// The pure Ed25519 signature (64 bytes) by `seed` over `message`. Errors as
// Ed25519PublicKey, "signing: the crypto library failed".
[[nodiscard]] Result<std::string> SignEd25519(std::string_view seed, std::string_view message);

// Overwrites a secret in place, in a way the compiler may not leave out.
void WipeSecret(std::string& secret);

}  // namespace corvane
