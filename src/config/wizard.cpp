#include "config/wizard.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

namespace corvane::config {

namespace {

// C0 controls, DEL and the C1 range; a NUL would cut the name short for the
// system while the spool folder is still derived from the whole text.
bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [rune, size] = DecodeRune(text, i);
    if (rune && (*rune < 0x20 || (*rune >= 0x7F && *rune <= 0x9F))) return true;
    i += size;
  }
  return false;
}

std::string problemForCapturesDir(const std::string& dir) {
  if (hasControlCharacter(dir)) {
    return "That folder name contains a control character, such as a tab or a line break";
  }
  // The settings file is UTF-8 text: such a name would be saved altered and
  // then name a folder that does not exist.
  if (!IsValidUtf8(dir)) {
    return "That folder name is not valid UTF-8 text, so the settings file cannot hold it";
  }
  if (dir.empty()) return "That folder does not exist, or this account cannot read it";
  const auto info = StatPath(dir);
  if (!info) return "That folder does not exist, or this account cannot read it";
  if (!info->is_dir) return "That is a file, not a folder";
  return "";
}

bool isOneWord(std::string_view name) {
  return !name.empty() && name.find_first_of(" \t/\\") == std::string_view::npos;
}

}  // namespace

std::vector<Field> Fields(const std::optional<Config>& cfg) {
  const Config empty;
  const Config& c = cfg ? *cfg : empty;
  return {
      {std::string(kKeyAPIKey), "API key",
       "Provided by Auvron when this site was set up. Looks like " + std::string(kExampleAPIKey),
       c.dispatch_center_id, true, true},
      {std::string(kKeyCapturesDir), "Audio folder",
       "Where the recorder writes its calls. The agent reads this and never writes to it",
       c.captures_dir, false, true},
      {std::string(kKeyRecorderName), "Recorder name",
       "How this machine is identified to Auvron. Must be different from any other recorder at "
       "this site, and should not be changed once calls are flowing",
       OrDefault(c.source_id, DefaultSourceID()), false, true},
      {std::string(kKeyDestinationURL), "Auvron endpoint",
       "Where calls are uploaded. Leave as provided unless Auvron tells you otherwise",
       c.destination_url, false, true},
  };
}

Applied Apply(const std::optional<Config>& cfg, const Answers& answers) {
  Applied out{cfg.value_or(Config{}), {}};
  Config& c = out.config;
  const auto set = [&](std::string_view key, std::string& field) {
    if (auto it = answers.find(key); it != answers.end()) field = TrimSpace(it->second);
  };
  set(kKeyAPIKey, c.dispatch_center_id);
  set(kKeyRecorderName, c.source_id);
  set(kKeyCapturesDir, c.captures_dir);
  set(kKeyDestinationURL, c.destination_url);
  // The service starts in another folder than this command (the root, or
  // the system folder on Windows): a folder given relative to here would
  // name another folder, or none, there. The spool's default follows it.
  if (answers.contains(kKeyCapturesDir) && !c.captures_dir.empty() &&
      !hasControlCharacter(c.captures_dir) && IsValidUtf8(c.captures_dir)) {
    // A whole path stays as it was given.
    if (std::string whole = AbsolutePath(c.captures_dir); whole != CleanPath(c.captures_dir)) {
      c.captures_dir = std::move(whole);
    }
  }

  Problems& problems = out.problems;
  if (!IsUUID(c.dispatch_center_id)) {
    problems.emplace(kKeyAPIKey, "That does not look like a API key. It should be a uuid, like " +
                                     std::string(kExampleAPIKey));
  }
  if (!c.destination_url.starts_with("ws://") && !c.destination_url.starts_with("wss://")) {
    problems.emplace(kKeyDestinationURL, "Must start with ws:// or wss://");
  }
  if (!isOneWord(c.source_id)) {
    problems.emplace(kKeyRecorderName,
                     "One word, no spaces or slashes. The machine's hostname is a good choice");
  }
  if (auto problem = problemForCapturesDir(c.captures_dir); !problem.empty()) {
    problems.emplace(kKeyCapturesDir, std::move(problem));
  }

  ApplyDefaults(c);
  return out;
}

}  // namespace corvane::config
