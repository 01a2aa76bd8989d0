/*
 * Parses the flags, then hands the configuration path to the browser page or the console
 * questions, and turns the Status that comes back into an exit code.
 */
#include <iostream>

#include "app/commands.hpp"
#include "base/flags.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "setup/setup.hpp"
#include "setup/web.hpp"

namespace corvane::app {

int ConfigureCommand(const Args& args) {
  FlagSet flags("corvane-agent configure");
  std::string* path =
      flags.String("config", config::DefaultConfigPath(), "where to save the settings");
  bool* ui = flags.Bool("ui", false, "open a settings page in a browser instead of asking here");
  if (!flags.Parse(args)) return 1;

  const Status done = *ui ? setup::Serve(*path, Version(), setup::OpenBrowser::kYes)
                          : setup::RunCLI(std::cin, std::cout, *path, Version());
  if (!done) {
    // Flushed so that text already written stays ahead of the error on a shared terminal.
    std::cout.flush();
    std::cerr << done.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace corvane::app
