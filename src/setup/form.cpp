// The settings page's request decoding: the page token, the address's
// query and the form body. Kept apart from the page's actions, which reach
// the connection test.

#include <array>
#include <cstddef>

#include "base/crypto.hpp"
#include "setup/page.hpp"

namespace corvane::setup {

namespace {

// Gives 0 to 15 for a hex digit in either case, so "e" and "E" are both 14, and -1 for other
// characters, which the caller tests for.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form component: "+" is a blank, "%XX" a byte.
std::optional<std::string> unescapeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      // Checked before the digits are read: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3,
      // so the escape is cut short.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%e2" gives 14 * 16 + 2 = 226, one byte; whether the bytes form valid UTF-8 is not looked
      // at.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

// Every well-formed pair of `text`; `bad` tells whether one was not.
FormValues decodePairs(std::string_view text, bool& bad) {
  FormValues values;
  bad = false;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Looked for before decoding, so a ";" posted as "%3B" is still plain data.
    if (pair.find(';') != std::string_view::npos) {  // a separator some readers split on
      bad = true;
      continue;
    }
    const std::size_t eq = pair.find('=');
    auto name = unescapeComponent(pair.substr(0, eq));
    // Splitting at the first "=" precedes decoding: "a=b=c" gives "b=c", and a bare "c" gives an
    // empty value.
    auto value = unescapeComponent(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!name || !value) {
      bad = true;
      continue;
    }
    values.emplace_back(std::move(*name), std::move(*value));
  }
  return values;
}

}  // namespace

corvane::Result<std::string> makeToken() {
  std::array<std::byte, 16> bytes{};
  if (auto filled = FillRandom(bytes); !filled) return Fail(filled.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (const std::byte b : bytes) {
    token += kDigits[std::to_integer<unsigned>(b) >> 4];
    token += kDigits[std::to_integer<unsigned>(b) & 0x0f];
  }
  return token;
}

bool authorised(std::string_view target, std::string_view token) {
  const std::size_t question = target.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  bool bad = false;
  // Malformed pairs are left out and `bad` is not consulted, so the first well-formed "t" decides.
  const std::string given = formValue(decodePairs(query, bad), "t");
  // Two empty strings would compare equal, so an empty token has to be refused here.
  if (given.size() != token.size() || token.empty()) return false;
  return ConstantTimeEqual(given, token);
}

corvane::Result<FormValues> parseForm(std::string_view text) {
  bool bad = false;
  FormValues values = decodePairs(text, bad);
  // One malformed pair fails the whole form, though decodePairs went on and kept the others.
  if (bad) return Fail(Error("malformed form encoding"));
  return values;
}

std::string formValue(const FormValues& form, std::string_view name) {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return "";
}

}  // namespace corvane::setup
