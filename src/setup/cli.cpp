/*
 * Runs the setup dialogue over a pair of streams: it asks for each field, applies the answers to
 * the loaded settings, checks that the agent could start with them, tests the connection and only
 * then saves. A step that fails returns its error before the save is reached, so settings that did
 * not pass are not written.
 */
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <istream>
#include <ostream>

#include "base/text.hpp"
#include "config/wizard.hpp"
#include "setup/setup.hpp"

namespace corvane::setup {

namespace {

// Asks one field; an empty line keeps the current value, end of input too.
// The secret's value is never echoed: its prompt says "unchanged" instead.
std::string ask(std::istream& in, std::ostream& out, const config::Field& field) {
  const std::string shown = field.secret && !field.value.empty() ? "unchanged" : field.value;
  fmt::print(out, "{}\n  {}\n", field.label, field.help);
  if (shown.empty()) {
    out << "  > ";
  } else {
    fmt::print(out, "  [{}] > ", shown);
  }
  out.flush();
  std::string line;
  // Once input has ended, the remaining fields keep their values as well, and the run still goes
  // on to the checks and the save.
  if (!std::getline(in, line)) return field.value;
  out << "\n";
  const std::string_view answer = TrimSpace(line);
  // Blanks alone count as an empty answer, so a stored value can be replaced here but not cleared.
  return answer.empty() ? field.value : std::string(answer);
}

// Walks the fields rather than the map, so the problems come out in field order, under the labels
// the user was asked with.
void printProblems(std::ostream& out, const config::Problems& problems) {
  out << "\nThat did not work:\n";
  for (const config::Field& field : config::Fields(std::nullopt)) {
    auto it = problems.find(field.key);
    if (it == problems.end()) continue;
    fmt::print(out, "  {:<14} {}\n", field.label + ":", it->second);
  }
}

// The service command for this settings file: the default needs no flag.
std::string installCommand(const std::string& path) {
  if (path == config::DefaultConfigPath()) return "corvane-agent service install";
  // A path with a blank is quoted so that a shell takes it as one argument: /opt/my agent.json is
  // printed as "/opt/my agent.json".
  const bool blank = path.find_first_of(" \t") != std::string::npos;
  return fmt::format("corvane-agent service install --config {}",
                     blank ? "\"" + path + "\"" : path);
}

}  // namespace

Status RunCLI(std::istream& in, std::ostream& out, const std::string& path,
              std::string_view version) {
  // Nothing is asked that could not be saved.
  if (auto writable = CheckSettingsWritable(path); !writable) return writable;
  const config::LoadResult loaded = config::Load(path);
  fmt::print(out, "Configuring the Auvron capture agent.\nSettings are saved to {}\n\n", path);

  config::Answers answers;
  for (const config::Field& field : config::Fields(loaded.config)) {
    answers[field.key] = ask(in, out, field);
  }
  const config::Applied applied = config::Apply(loaded.config, answers);
  if (!applied.problems.empty()) {
    printProblems(out, applied.problems);
    return Fail(Error(fmt::format("{} setting(s) need fixing", applied.problems.size())));
  }

  if (auto problem = CheckAgentStart(applied.config, path)) {
    fmt::print(out, "\nThe agent could not start with these settings:\n  {}\n  {}\n", problem->what,
               problem->hint);
    return Fail(Error("the agent could not start with these settings; nothing was saved"));
  }

  out << "\nChecking the connection to Auvron... " << std::flush;
  auto tested = TestConnection(applied.config, version);
  if (!tested) {
    fmt::print(out, "failed.\n  {}\n", Friendly(tested.error()));
    return Fail(Error("connection test failed"));
  }
  // plural supplies the ending of the word: a count of 1 prints "1 agency", 0 or 3 print "0
  // agencies" and "3 agencies".
  fmt::print(out, "connected.\n  Site: {} ({} agenc{})\n", tested->dispatch_center_name,
             tested->agency_count, plural(tested->agency_count));

  if (auto saved = config::Save(applied.config, path); !saved) return saved;
  fmt::print(out, "\nSaved to {}\n", path);
  fmt::print(out,
             "Calls wait in {} until Auvron confirms them; to keep them elsewhere, set "
             "\"spoolDir\" in that file.\n",
             applied.config.spool_dir);
  fmt::print(out, "Next: install the service with `{}`.\n", installCommand(path));
  return {};
}

}  // namespace corvane::setup
