#include <iostream>

#include "app/agent_entry.hpp"
#include "app/commands.hpp"
#include "app/console.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "config/config.hpp"

namespace corvane::app {

int RunCommand(const Args& args) {
  FlagSet flags("corvane-agent");
  std::string* config_path =
      flags.String("config", config::DefaultConfigPath(), "path to the config file");
  std::string* source_id =
      flags.String("source-id", "", "override the recorder name from the config file");
  bool* version = flags.Bool("version", false, "print the version and exit");
  if (!flags.Parse(args)) return 1;

  if (*version) {
    std::cout << Version() << "\n";
    return 0;
  }
  // A double-click start (a Windows console of its own) serves the settings
  // page instead; that cannot happen on this platform.

  Logger log;
  auto loaded = config::Load(*config_path);
  if (loaded.error) {
    log.Error("configuration is unusable", {{"err", loaded.error->Text()}, {"path", *config_path}});
    log.Error("run `corvane-agent configure` to set this site up");
    return 2;
  }
  config::Config cfg = std::move(*loaded.config);
  if (!source_id->empty()) cfg.source_id = *source_id;

  return RunInConsole([&](Context& ctx) { return ServeAgent(ctx, cfg, log); });
}

}  // namespace corvane::app
