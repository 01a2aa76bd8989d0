/*
 * Fills a View from the settings file and carries out a save around a connection test made by the
 * caller. prepareSave turns the posted values into a Config and hands it over once its checks
 * pass; finishSave takes that Config with the test's outcome and writes the file. prepareSave also
 * resets the saved and failed marks, which finishSave only sets, so it has to run first.
 */
#include "setup/page.hpp"

#include <fmt/format.h>

namespace corvane::setup {

void rebuild(View& view, const config::Answers& answers, const config::Problems& problems) {
  const config::LoadResult loaded = config::Load(view.path);
  view.fields.clear();
  for (config::Field field : config::Fields(loaded.config)) {
    if (auto it = answers.find(field.key); it != answers.end()) field.value = it->second;
    // Comes after the answer is put in, so neither a stored nor a just typed secret returns to the
    // page.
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
  // Done before the problems are looked at, so a refused form still shows what was posted.
  rebuild(view, answers, applied.problems);
  if (!applied.problems.empty()) {
    view.failed = "Some settings need fixing.";
    return std::nullopt;
  }
  if (auto problem = CheckAgentStart(applied.config, view.path)) {
    view.failed = fmt::format("The agent could not start with these settings: {}. {}",
                              problem->what, problem->hint);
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
