#include "setup/page.hpp"

#include <array>
#include <cstddef>

#include "base/crypto.hpp"

namespace corvane::setup {

namespace {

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
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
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
    if (pair.find(';') != std::string_view::npos) {  // a separator some readers split on
      bad = true;
      continue;
    }
    const std::size_t eq = pair.find('=');
    auto name = unescapeComponent(pair.substr(0, eq));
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
  const std::string given = formValue(decodePairs(query, bad), "t");
  if (given.size() != token.size() || token.empty()) return false;
  return ConstantTimeEqual(given, token);
}

corvane::Result<FormValues> parseForm(std::string_view text) {
  bool bad = false;
  FormValues values = decodePairs(text, bad);
  if (bad) return Fail(Error("malformed form encoding"));
  return values;
}

std::string formValue(const FormValues& form, std::string_view name) {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return "";
}

void rebuild(View& view, const config::Answers& answers, const config::Problems& problems) {
  const config::LoadResult loaded = config::Load(view.path);
  view.fields.clear();
  for (config::Field field : config::Fields(loaded.config)) {
    if (auto it = answers.find(field.key); it != answers.end()) field.value = it->second;
    if (field.secret) field.value.clear();
    auto problem = problems.find(field.key);
    std::string text = problem == problems.end() ? "" : problem->second;
    view.fields.push_back({std::move(field), std::move(text)});
  }
}

std::optional<config::Config> prepareSave(View& view, const corvane::Result<FormValues>& form) {
  view.saved = false;
  view.failed.clear();
  if (!form) {
    view.failed = "Could not read the form.";
    return std::nullopt;
  }
  const config::LoadResult loaded = config::Load(view.path);
  config::Answers answers;
  for (const config::Field& field : config::Fields(loaded.config)) {
    answers[field.key] = formValue(*form, field.key);
  }
  config::Applied applied = config::Apply(loaded.config, answers);
  rebuild(view, answers, applied.problems);
  if (!applied.problems.empty()) {
    view.failed = "Some settings need fixing.";
    return std::nullopt;
  }
  return std::move(applied.config);
}

void finishSave(View& view, const config::Config& cfg, const corvane::Result<Result>& tested) {
  if (!tested) {
    view.failed = Friendly(tested.error());
    return;
  }
  if (auto saved = config::Save(cfg, view.path); !saved) {
    view.failed = "Could not write the settings file: " + saved.error().text();
    return;
  }
  view.saved = true;
  view.site_name = tested->dispatch_center_name;
  view.agency_count = tested->agency_count;
  view.plural = plural(tested->agency_count);
}

}  // namespace corvane::setup
