/*
 * Carries out the service command in two stages: RunServiceAction checks the flags and the action
 * word, then RunAction makes the matching call on the Manager. Nothing reaches the manager until
 * both checks have passed. Errors travel up as Status values and are printed in RunServiceAction,
 * which turns them into exit code 1.
 */
#include "app/service_command.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>

#include "base/flags.hpp"
#include "base/process.hpp"
#include "config/config.hpp"

namespace corvane::app {

namespace {

constexpr char kActions[] = "service needs one of: install, uninstall, start, stop, status\n";

// Removes `.` and `..` by text alone, and keeps the path as given when it cannot be made absolute.
// From /etc/site, `./agent.json` becomes /etc/site/agent.json.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// Treats whatever is not one of the first four words as status, so the caller must have checked
// `action`.
Status RunAction(const std::string& action, const std::string& config_path,
                 service::Manager& manager, std::ostream& out) {
  if (action == "install") return InstallService(manager, config_path, out);
  if (action == "uninstall") {
    if (auto removed = manager.Uninstall(); !removed) return removed;
    out << fmt::format("{} removed. The spool and {} were left alone.\n", service::kServiceName,
                       config_path);
    return {};
  }
  if (action == "start") return manager.Start();
  if (action == "stop") return manager.Stop();
  auto status = manager.Status();
  if (!status) return Fail(status.error());
  out << fmt::format("{} is {}\n", service::kServiceName, *status);
  return {};
}

}  // namespace

Status InstallService(service::Manager& manager, const std::string& config_path,
                      std::ostream& out) {
  auto loaded = config::Load(config_path);
  if (loaded.error) {
    const Error cause = *loaded.error;
    return Fail(Error::Joined(cause.text() + "\nrun `corvane-agent configure` first", {cause}));
  }
  auto program = ExecutablePath();
  if (!program) return Fail(program.error());
  if (auto installed = manager.Install(*program, AbsolutePath(config_path)); !installed) {
    return installed;
  }
  out << fmt::format("{} installed and started, running {}\n", service::kServiceName, *program);
  return {};
}

int RunServiceAction(const Args& args, service::Manager& manager, std::ostream& out,
                     std::ostream& err) {
  if (args.empty()) {
    err << kActions;
    return 1;
  }
  const std::string& action = args[0];
  // Flags are parsed before the action word is checked, so `restart --bogus` reports the flag, not
  // the list of actions.
  FlagSet flags("corvane-agent service " + action, &err);
  std::string* config_path =
      flags.String("config", config::DefaultConfigPath(), "config file the service should read");
  if (!flags.Parse(Args(args.begin() + 1, args.end()))) return 1;
  if (action != "install" && action != "uninstall" && action != "start" && action != "stop" &&
      action != "status") {
    err << kActions;
    return 1;
  }
  if (auto done = RunAction(action, *config_path, manager, out); !done) {
    // Flushed first so that earlier output stays ahead of the error when both streams share a
    // terminal.
    out.flush();
    err << done.error().text() << "\n";
    return 1;
  }
  return 0;
}

int ServiceCommand(const Args& args) {
  auto manager = service::NewManager();
  return RunServiceAction(args, *manager, std::cout, std::cerr);
}

}  // namespace corvane::app
