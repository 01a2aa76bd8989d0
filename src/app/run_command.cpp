#include <cstdint>
#include <iostream>
#include <memory>

#include "app/agent_entry.hpp"
#include "app/commands.hpp"
#include "app/console.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/log_file.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "service/run.hpp"
#include "setup/web.hpp"

namespace corvane::app {

namespace {

constexpr std::uint64_t kLogFileBytes = 10 << 20;
constexpr int kLogFilesKept = 3;

// Beside the configuration file. Joined as text: a std::filesystem path
// would pass through the ANSI code page on Windows and lose what it lacks.
std::unique_ptr<RotatingLogFile> ServiceLogFile(const std::string& config_path) {
  return std::make_unique<RotatingLogFile>(JoinPath(DirOf(config_path), service::kServiceLogName),
                                           kLogFileBytes, kLogFilesKept);
}

// Logs to standard error and, when there is one, to `file` as well.
Logger NewLogger(RotatingLogFile* file) {
  if (file == nullptr) return Logger();
  return Logger([file](std::string_view line) {
    WriteToStandardError(line);
    file->Write(line);
  });
}

}  // namespace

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
  if (service::LaunchedByDoubleClick()) {
    if (auto served = setup::Serve(*config_path, Version(), setup::OpenBrowser::kYes); !served) {
      std::cerr << served.error().text() << "\n";
      return 1;
    }
    return 0;
  }

  const bool as_service = service::IsSystemService();
  auto log_file =
      as_service && service::kServiceLogsToFile ? ServiceLogFile(*config_path) : nullptr;
  Logger log = NewLogger(log_file.get());
  // Counted before anything that can fail: a release that cannot read this
  // site's configuration or spool is still rolled back at its fourth start.
  agent::StartCount start(log);
  auto loaded = config::Load(*config_path);
  if (loaded.error) {
    log.Error("configuration is unusable", {{"err", loaded.error->Text()}, {"path", *config_path}});
    log.Error("run `corvane-agent configure` to set this site up");
    return start.Failed(2);
  }
  config::Config cfg = std::move(*loaded.config);
  if (!source_id->empty()) cfg.source_id = *source_id;

  const auto body = [&](Context& ctx) { return ServeAgent(ctx, cfg, log, start); };
  if (!as_service) return RunInConsole(body);
  auto code = service::RunAsService(body);
  if (!code) {
    log.Error("could not start under the service manager", {{"err", code.error()}});
    return 1;
  }
  return *code;
}

}  // namespace corvane::app
