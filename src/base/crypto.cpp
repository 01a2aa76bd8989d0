// The parts of crypto.hpp that need no crypto library.
#include "base/crypto.hpp"

#include <algorithm>

#include "base/crypto_backend.hpp"

namespace corvane {

namespace {

// The value of a base64 digit, or -1.
int base64Value(char c) {
  // Letters map to 0-25 and 26-51, digits to 52-61: 'Q' gives 16 and 'a' gives 26. "=" has no
  // value here and gives -1.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> Sha256Hex(std::span<const std::byte> data) {
  detail::Sha256Digest digest{};
  if (auto hashed = detail::Sha256(data, digest); !hashed) return Fail(hashed.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  // One byte becomes two digits: 0xba gives 'b' from its high half and 'a' from its low half.
  for (const unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so the length itself is not hidden.
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the earlier ones held; volatile keeps
  // the compiler from ending the loop at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // "=" only at the end of the last group, never more than two.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // An "=" in a wrong place also ends here, since it has no digit value.
      if (pad > 0 || (v[k] = base64Value(c)) < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits. For "YQ==", 24 and 16 give 0x610000; with two pads only the
    // top byte, 0x61 or "a", is written.
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) |
                          (static_cast<unsigned>(v[1]) << 12) | (static_cast<unsigned>(v[2]) << 6) |
                          static_cast<unsigned>(v[3]);
    out += static_cast<char>((bits >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned bits = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Missing bytes count as zero, so the shifts below work the same for a short last group.
      bits = (bits << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n bytes need n + 1 digits; the rest is padding. One byte gives two digits and "==".
      out += k <= n ? kDigits[(bits >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return out;
}

void WipeSecret(std::string& secret) {
  // Writes through a volatile pointer can't be dropped as dead stores. They must come before
  // clear(), which sets the size to 0.
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace corvane
