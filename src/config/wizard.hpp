// The four settings that setup asks a person for, described once as data so
// the console dialogue and the settings page show the same labels, help and
// current values, and the way answers change a Config. Pure functions apart
// from reading the host name and the captures folder's status; safe from any
// thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace corvane::config {

// The example API key shown in the help text and the "apiKey" problem.
inline constexpr std::string_view kExampleAPIKey = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Setup keys: the names in answers, form fields and problem lists (not the
// file's keys).
inline constexpr std::string_view kKeyAPIKey = "apiKey";
inline constexpr std::string_view kKeyCapturesDir = "capturesDir";
inline constexpr std::string_view kKeyRecorderName = "recorderName";
inline constexpr std::string_view kKeyDestinationURL = "destinationUrl";

struct Field {
  std::string key;
  std::string label;
  std::string help;
  std::string value;    // the current value
  bool secret = false;  // never shown back to the person
  bool required = false;
};

// Setup key -> answer text.
using Answers = std::map<std::string, std::string, std::less<>>;
// Setup key -> a sentence saying what is wrong; empty when all is well.
using Problems = std::map<std::string, std::string, std::less<>>;

// The four fields in the order of every prompt, form and problem list, with
// values from `cfg`. Without a Config every value is empty except the
// recorder name, which shows DefaultSourceID() (read on every call).
std::vector<Field> Fields(const std::optional<Config>& cfg);

struct Applied {
  Config config;  // returned even when there are problems
  Problems problems;
};

// Copies `cfg` (or starts empty), sets each field whose key is present in
// `answers` to the trimmed answer (absent keys leave their field alone,
// unknown keys are ignored), tests the four fields and fills the defaults.
// Never fails: every problem is a sentence under its key. Creates nothing;
// the deeper checks belong to Validate when the saved file is loaded.
Applied Apply(const std::optional<Config>& cfg, const Answers& answers);

}  // namespace corvane::config
