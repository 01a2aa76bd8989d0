/*
 * Reads, writes and checks signature files. Verify decodes the key, gets the signature from
 * parseSignature and runs Ed25519 over the manifest bytes. FormatSignatureFile is the writing
 * counterpart, and its output must stay readable by parseSignature.
 */
#include "update/signature.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace corvane::update {

const Sentinel ErrNotSigned{"release is not signed"};
const Sentinel ErrBadSignature{"signature does not verify"};

namespace {

// "release is not signed: <what>", testable as ErrNotSigned.
Error NotSigned(std::string_view what) {
  return Error::Joined(fmt::format("{}: {}", ErrNotSigned.text, what), {Error(ErrNotSigned)});
}

}  // namespace

Result<std::string> parseSignature(std::string_view signature_file) {
  std::size_t start = 0;
  // `<=` lets a file ending in LF take one last, blank turn. Without a final LF, `start` becomes
  // size + 1 and the loop ends.
  while (start <= signature_file.size()) {
    const auto lf = signature_file.find('\n', start);
    const auto end = lf == std::string_view::npos ? signature_file.size() : lf;
    const std::string_view line = TrimSpace(signature_file.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    // The first candidate line decides: if it is malformed, later lines are not tried.
    auto decoded = DecodeBase64(line);
    if (!decoded) return Fail(NotSigned("signature line is not base64"));
    if (decoded->size() != kEd25519SignatureBytes) {
      return Fail(NotSigned(
          fmt::format("signature is {} bytes, want {}", decoded->size(), kEd25519SignatureBytes)));
    }
    return *decoded;
  }
  return Fail(NotSigned("no signature line"));
}

std::string FormatSignatureFile(std::string_view comment, std::string_view signature) {
  std::string line(comment);
  // A line break kept in the comment would start a new line, which parseSignature could take for
  // the signature.
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return "untrusted comment: " + line + "\n" + EncodeBase64(signature) + "\n";
}

Status Verify(std::string_view manifest, std::string_view signature_file,
              std::string_view public_key) {
  public_key = TrimSpace(public_key);
  if (public_key.empty()) return Fail(NotSigned("this build carries no public key"));
  const auto key = DecodeBase64(public_key);
  if (!key || key->size() != kEd25519KeyBytes) {
    return Fail(NotSigned("the compiled-in public key is malformed"));
  }
  auto signature = parseSignature(signature_file);
  if (!signature) return Fail(signature.error());
  // The manifest goes in unparsed, so even a changed space makes the check fail.
  if (!VerifyEd25519(*key, *signature, manifest)) return Fail(ErrBadSignature);
  return {};
}

}  // namespace corvane::update
