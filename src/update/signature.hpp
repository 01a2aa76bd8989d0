// The release signature: a manifest is trusted only with a valid Ed25519
// signature by the publisher's key. The release tool writes the same format. Pure functions, safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::update {

// "release is not signed": no usable key, or no usable signature line.
extern const Sentinel ErrNotSigned;
// "signature does not verify".
extern const Sentinel ErrBadSignature;

// Checks `signature_file` (the text of "manifest.json.sig") over the manifest
// bytes exactly as served, with `public_key` (base64 of 32 bytes). The key is
// examined first, so a build without one says so whatever the signature file
// holds. Errors wrap ErrNotSigned ("...: this build carries no public key",
// "...: the compiled-in public key is malformed", and those of
// parseSignature), or are ErrBadSignature itself.
[[nodiscard]] Status Verify(std::string_view manifest, std::string_view signature_file,
                            std::string_view public_key);

// The 64 signature bytes of a signature file: the first line that is neither
// blank nor an "untrusted comment:" line, in padded standard base64. Errors
// wrap ErrNotSigned: "...: no signature line", "...: signature line is not
// base64", "...: signature is <n> bytes, want 64".
[[nodiscard]] Result<std::string> parseSignature(std::string_view signature_file);

// A signature file as parseSignature reads it: "untrusted comment: " and
// `comment` (line breaks become spaces; agents never read it), then the
// base64 of the 64-byte `signature`, each line ended by LF.
std::string FormatSignatureFile(std::string_view comment, std::string_view signature);

}  // namespace corvane::update
