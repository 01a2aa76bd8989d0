/*
 * Runs one update by hand: it takes the release location from the configuration, checks the
 * published manifest, compares versions, installs, and restarts a running service. Errors from the
 * updater leave through PrintError with exit code 1, and `--check` ends the run before Install.
 */
#include <iostream>
#include <thread>

#include "app/commands.hpp"
#include "app/service_restart.hpp"
#include "base/context.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "service/manager.hpp"
#include "update/updater.hpp"

namespace corvane::app {

namespace {

int PrintError(const Error& err) {
  std::cout.flush();
  std::cerr << err.text() << "\n";
  return 1;
}

}  // namespace

int UpdateCommand(const Args& args) {
  FlagSet flags("corvane-agent update");
  std::string* config_path =
      flags.String("config", config::DefaultConfigPath(), "path to the config file");
  bool* check = flags.Bool("check", false, "report what is published and change nothing");
  if (!flags.Parse(args)) return 1;

  Logger log;
  // Without a usable configuration the default release location serves;
  // "autoUpdate" does not apply to an update asked for by hand.
  auto loaded = config::Load(*config_path);
  const std::string base_url = loaded.config && !loaded.error ? loaded.config->update_base_url : "";

  auto updater = update::Updater::New(
      std::string(Version()), base_url, "", nullptr, [](const std::string&) {}, log);
  if (!updater) return PrintError(updater.error());
  if (auto enabled = (*updater)->Enabled(); !enabled) return PrintError(enabled.error());
  // Nothing cancels this context, so Check and Install run until they finish or fail.
  Context never_cancelled;
  auto manifest = (*updater)->Check(never_cancelled);
  if (!manifest) return PrintError(manifest.error());
  std::cout << fmt::format("running {}, published {} ({})\n", Version(), manifest->version,
                           manifest->released_at);
  // Zero or less covers an older release too: running v0.1.3 with v0.1.2 published ends here with
  // exit code 0.
  if (update::CompareVersions(manifest->version, Version()) <= 0) {
    std::cout << "already up to date\n";
    return 0;
  }
  if (auto fresh = (*updater)->NotRolledBackHere(manifest->version); !fresh) {
    // A release rolled back on this machine is refused for an install, while `--check` prints the
    // reason and still exits 0.
    if (!*check) return PrintError(fresh.error());
    std::cout << fresh.error().text() << "\n";
  }
  if (*check) return 0;
  if (auto installed = (*updater)->Install(never_cancelled, *manifest); !installed) {
    return PrintError(installed.error());
  }
  std::cout << fmt::format("installed {}\n", manifest->version) << std::flush;
  auto manager = service::NewManager();
  // The new executable is already installed here, so exit code 1 can also mean that only the
  // restart was refused.
  return RestartServiceAfterUpdate(*manager, manifest->version, std::cout, std::cerr);
}

}  // namespace corvane::app
