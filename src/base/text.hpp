// Small text helpers with exact, documented output: quoting in the
// double-quoted backslash-escaped form, duration text, trimming and
// case-insensitive comparison. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The text between double quotes with backslash escapes: \" \\ \a \b \f \n
// \r \t \v, other control bytes and invalid UTF-8 bytes as \xHH, non-printing
// runes as \uHHHH or \UHHHHHHHH; printable runes stay as they are.
std::string Quote(std::string_view text);

// Compact duration text: "0s", "1.5s", "2m8s", "5m0s", "1h0m0s", "250ms",
// "1µs", "-3s".
std::string FormatDuration(std::chrono::nanoseconds duration);

// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view text);

// True when the texts are equal under simple Unicode case folding (ASCII and
// the common Latin-1/Greek/Cyrillic ranges are folded; other runes compare
// exactly).
bool EqualFold(std::string_view a, std::string_view b);

std::string ToLowerAscii(std::string_view text);

// Decodes one UTF-8 rune at `text[pos]`; returns the rune and its length, or
// nullopt with length 1 for an invalid byte.
struct DecodedRune {
  std::optional<char32_t> rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view text, std::size_t pos);
void AppendRune(std::string& out, char32_t rune);
bool IsValidUtf8(std::string_view text);
// The text with every byte that is not part of valid UTF-8 replaced by
// U+FFFD, one for each byte, exactly as the JSON writer does.
std::string ToValidUtf8(std::string_view text);

// Printable in the sense used by Quote: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool IsPrintRune(char32_t rune);
bool IsSpaceRune(char32_t rune);

}  // namespace corvane
