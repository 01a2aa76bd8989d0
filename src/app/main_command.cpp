/*
 * Dispatches on the first argument: a known word runs its command with the remaining arguments,
 * and an unknown one prints the usage on standard error and exits 1.
 */
#include <iostream>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace corvane::app {

void PrintUsage(std::ostream& out) {
  out << "corvane-agent -- uploads recorded radio calls to Auvron.\n"
         "\n"
         "  corvane-agent                    run the agent\n"
         "  corvane-agent configure [--ui]   set up this site\n"
         "  corvane-agent service <action>   install, uninstall, start, stop or status\n"
         "  corvane-agent update [--check]   install the published release\n"
         "  corvane-agent --version\n"
         "\n"
         "Run `corvane-agent <command> --help` for the flags each one takes.\n";
}

int Main(const Args& args) {
  // No argument, an empty one or a leading dash means the agent run, which gets every argument. So
  // `--version` is answered by RunCommand's flags, not by the `version` word below.
  if (args.empty() || args[0].empty() || args[0][0] == '-') return RunCommand(args);
  const std::string& word = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (word == "help") {
    PrintUsage(std::cout);
    return 0;
  }
  if (word == "version") {
    std::cout << Version() << "\n";
    return 0;
  }
  if (word == "configure") return ConfigureCommand(rest);
  if (word == "service") return ServiceCommand(rest);
  if (word == "update") return UpdateCommand(rest);
  std::cerr << "unknown command " << Quote(word) << "\n\n";
  PrintUsage(std::cerr);
  return 1;
}

}  // namespace corvane::app
