/*
 * Turns UTF-8 text and durations into exact printable forms, and trims, compares and repairs text.
 * The rune-based functions step through their input with DecodeRune, which reports a bad byte as
 * an empty rune of size 1, so their loops move forward on malformed input and each caller decides
 * what such a byte means. Quote escapes it, ToValidUtf8 replaces it, TrimSpace stops at it and
 * EqualFold compares it raw. No state is kept between calls.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace corvane {

// The caller must pass pos < text.size(), since the lead byte is read before any length check. The
// lead byte fixes the sequence length, the payload bits and the smallest rune that length may
// carry. For E2 82 AC the payload grows from 0x2 to 0x82 to 0x20AC.
DecodedRune DecodeRune(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size = 0;
  char32_t rune = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  // Must come before the loop, which reads size - 1 further bytes. A cut-off sequence costs one
  // byte, and the caller then meets its remaining bytes one at a time.
  if (pos + size > text.size()) return {std::nullopt, 1};
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {std::nullopt, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // Rejects what well-formed bits can still spell: overlong forms below min, surrogates (ED A0 80
  // gives 0xD800) and values past the last code point (F4 90 80 80 gives 0x110000).
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {std::nullopt, 1};
  }
  return {rune, size};
}

// Expects a valid code point, as DecodeRune yields; the range is not checked here. U+00E9 becomes
// C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = DecodeRune(text, i);
    if (!decoded.rune) return false;
    i += decoded.size;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  // Enough for valid input; each replaced byte adds two more, as U+FFFD takes three.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [rune, size] = DecodeRune(text, i);
    if (rune) {
      out.append(text.substr(i, size));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += size;
  }
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Works by exclusion: a rune outside the ranges below counts as printable, even an unassigned one.
bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;                    // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;      // no-break space, soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and directional marks
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFF and U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xF0000) return false;            // private use planes
  return true;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [rune, size] = DecodeRune(text, i);
    if (!rune) {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
      continue;
    }
    const char32_t r = *rune;
    // Advances before the switch, because its cases continue the outer loop directly.
    i += size;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed, as the
// compact duration form prints its fractional part.
std::string FractionText(std::uint64_t v, int prec, std::uint64_t* rest) {
  std::string digits;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    // Digits come lowest first, so zeros are skipped until the first non-zero one and kept after
    // it. With prec 6, 100000001 gives ".000001" and leaves 100 in rest.
    printed = printed || digit != 0;
    if (printed) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (printed) digits.insert(digits.begin(), '.');
  *rest = v;
  return digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t d = duration.count();
  // Negating in unsigned arithmetic keeps the most negative count defined, where -d would
  // overflow.
  std::uint64_t u = d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  const std::string sign = d < 0 ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    // Below one second the unit changes so that the integer part is non-zero.
    int prec = 0;
    const char* unit = "";
    if (u < 1'000) {
      return sign + std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    std::uint64_t whole = 0;
    const std::string frac = FractionText(u, prec, &whole);
    return sign + std::to_string(whole) + frac + unit;
  }
  std::uint64_t secs = 0;
  const std::string frac = FractionText(u, 9, &secs);
  // Larger units are prepended only when reached, but smaller ones stay even at zero. 3723 s gives
  // "3s", then 62 minutes give "2m" and one hour, so "1h2m3s"; hours are not split into days.
  std::string out = std::to_string(secs % 60) + frac + "s";
  const std::uint64_t mins = secs / 60;
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    const std::uint64_t hours = mins / 60;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return sign + out;
}

// The result is a view into the caller's text and lives no longer than it.
std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [rune, size] = DecodeRune(text, begin);
    if (!rune || !IsSpaceRune(*rune)) break;
    begin += size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last rune.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [rune, size] = DecodeRune(text, start);
    // The size check matters for stray continuation bytes: in " \x80" the step back lands on the
    // space, whose one byte does not reach end, so trimming stops instead of dropping the bad
    // byte.
    if (!rune || start + size != end || !IsSpaceRune(*rune)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  // 0xD7 is the multiplication sign; adding 32 would turn it into the division sign.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;   // Latin-1
  // 0x3A2 is unassigned, and adding 32 would make it final sigma.
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;  // Greek
  if (r >= 0x410 && r <= 0x42F) return r + 32;                // Cyrillic
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r == 0x212A) return 'k';  // Kelvin sign
  if (r == 0x17F) return 's';   // long s
  return r;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Separate positions, because runes that fold alike may differ in length: the Kelvin sign takes
  // three bytes and "k" one.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ra = DecodeRune(a, i);
    auto rb = DecodeRune(b, j);
    if (!ra.rune || !rb.rune) {
      // Invalid bytes match only an identical invalid byte.
      if (ra.rune || rb.rune || a[i] != b[j]) return false;
    } else if (FoldRune(*ra.rune) != FoldRune(*rb.rune)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  // Both texts must be used up, or a prefix would equal the longer text.
  return i == a.size() && j == b.size();
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte runes lie outside A to Z, so UTF-8 passes through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace corvane
