#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "service/command_line.hpp"
#include "service/systemd.hpp"

namespace corvane::service {

namespace {

// Unit files are read by systemd and by anyone inspecting the service.
constexpr mode_t kUnitFileMode = 0644;
// systemctl waits for a stop until the unit's own stop timeout (90 s by
// default) has passed and the process was killed.
constexpr auto kSystemctlDeadline = std::chrono::minutes(3);

Error NotInstalled() { return Error(fmt::format("{} is not installed", kServiceName)); }

// The value of `key` in systemctl show's "Key=value" lines.
std::string ShowValue(std::string_view shown, std::string_view key) {
  while (!shown.empty()) {
    const auto end = std::min(shown.find('\n'), shown.size());
    const std::string_view line = shown.substr(0, end);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(TrimSpace(line.substr(key.size() + 1)));
    }
    shown.remove_prefix(std::min(end + 1, shown.size()));
  }
  return "";
}

// systemd refuses such an ExecStart program however it is quoted.
bool SafeProgramPath(std::string_view path) {
  return std::ranges::none_of(path, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '"' || c == '\'' || c == '\\' || byte < 0x20 || byte == 0x7f;
  });
}

State StateOf(const std::string& load_state, const std::string& active_state) {
  if (load_state == "not-found") return State::kNotInstalled;
  if (active_state == "inactive" || active_state == "failed") return State::kStopped;
  if (active_state == "deactivating") return State::kStopPending;
  if (active_state == "activating") return State::kStartPending;
  if (active_state == "active" || active_state == "reloading") return State::kRunning;
  return State::kOther;
}

class SystemdManager final : public Manager {
 public:
  explicit SystemdManager(std::string unit_dir) : unit_path_(JoinPath(unit_dir, kUnitName)) {}

  corvane::Status Install(const std::string& program, const std::string& config_path) override {
    auto ctl = connect();
    if (!ctl) return Fail(ctl.error());
    if (installed()) {
      return Fail(Error(fmt::format("{} is already installed; uninstall it first", kServiceName)));
    }
    if (auto created = create(*ctl, program, config_path); !created) {
      return Fail(Wrap(created.error(), "creating the service"));
    }
    return systemctl(*ctl, "start");
  }

  corvane::Status Start() override { return control("start"); }
  corvane::Status Stop() override { return control("stop"); }

  Result<std::string> Status() override {
    auto state = QueryState();
    if (!state) return Fail(state.error());
    return StatusText(*state);
  }

  corvane::Status Uninstall() override {
    auto ctl = connect();
    if (!ctl) return Fail(ctl.error());
    if (!installed()) return Fail(NotInstalled());
    // A failed stop must not keep the unit: it may simply not be running.
    (void)systemctl(*ctl, "stop");
    if (auto disabled = systemctl(*ctl, "disable"); !disabled) return disabled;
    if (auto removed = remove(); !removed) return removed;
    return reload(*ctl);
  }

  Result<State> QueryState() override {
    // Unreachable or failing, the cause is given as it is: status then reads
    // "unknown".
    auto ctl = LookPath("systemctl");
    if (!ctl) return Fail(ctl.error());
    if (!installed()) return State::kNotInstalled;
    auto shown = run(*ctl, {"show", "--property=LoadState,ActiveState", kUnitName});
    if (!shown) return Fail(shown.error());
    return StateOf(ShowValue(*shown, "LoadState"), ShowValue(*shown, "ActiveState"));
  }

 private:
  // The counterpart of opening the service manager: without systemctl
  // nothing can be done.
  static Result<std::string> connect() {
    auto ctl = LookPath("systemctl");
    if (!ctl) {
      return Fail(Wrap(ctl.error(), "cannot reach the service manager (run as Administrator)"));
    }
    return ctl;
  }

  bool installed() const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(unit_path_, ec));
  }

  corvane::Status control(const char* verb) {
    auto ctl = connect();
    if (!ctl) return Fail(ctl.error());
    if (!installed()) return Fail(NotInstalled());
    return systemctl(*ctl, verb);
  }

  // Writes the unit and enables it; whatever fails, no unit is left behind.
  corvane::Status create(const std::string& ctl, const std::string& program,
                         const std::string& config_path) {
    if (!SafeProgramPath(program)) {
      return Fail(Error(
          fmt::format("systemd runs no program whose path holds a quote, a backslash or a control "
                      "character: {}",
                      Quote(program))));
    }
    if (auto written = WriteFileDurably(unit_path_, UnitText(program, config_path), kUnitFileMode);
        !written) {
      return written;
    }
    corvane::Status done = reload(ctl);
    if (done) done = systemctl(ctl, "enable");
    if (!done) {
      (void)remove();
      (void)reload(ctl);
    }
    return done;
  }

  corvane::Status remove() const {
    std::error_code ec;
    if (!std::filesystem::remove(unit_path_, ec) && ec) {
      return Fail(PathError("remove", unit_path_, ec));
    }
    return {};
  }

  static corvane::Status reload(const std::string& ctl) {
    auto done = run(ctl, {"daemon-reload"});
    if (!done) return Fail(done.error());
    return {};
  }

  static corvane::Status systemctl(const std::string& ctl, const char* verb) {
    auto done = run(ctl, {verb, kUnitName});
    if (!done) return Fail(done.error());
    return {};
  }

  // systemctl's own message is the error a user sees.
  static Result<std::string> run(const std::string& ctl, std::vector<std::string> args) {
    args.insert(args.begin(), ctl);
    Context never_cancelled;
    auto finished =
        RunCombined(args, never_cancelled, std::chrono::steady_clock::now() + kSystemctlDeadline);
    if (!finished) return Fail(Wrap(finished.error(), "systemctl {}", args[1]));
    if (finished->exit_code != 0) {
      std::string message(TrimSpace(finished->output));
      if (message.empty()) {
        message = fmt::format("systemctl {}: exit status {}", args[1], finished->exit_code);
      }
      return Fail(Error(std::move(message)));
    }
    return std::move(finished->output);
  }

  std::string unit_path_;
};

}  // namespace

std::string UnitText(const std::string& program, const std::string& config_path) {
  const std::string command = SystemdCommandLine({program, "--config", config_path});
  // No start rate limit: a new version that fails at start is rolled back
  // at its fourth start, and every restart after exit 75 or a crash counts
  // as a unit start, so any limit could stop the very start that restores
  // the working version and leave the site down until someone intervenes.
  // RestartSec paces the restarts instead. The agent starts after the
  // clock is set where the system waits for it (a time-wait service such as
  // systemd-time-wait-sync enabled): a box without a hardware clock boots
  // with a wrong one, and captures swept under it are dated wrong in the
  // settled record. A consumer of time-sync.target orders itself after it
  // and does not pull it in.
  return fmt::format(
      "[Unit]\n"
      "Description=Uploads recorded radio calls to Auvron for transcription and job matching.\n"
      "After=network-online.target time-sync.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=15\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      command);
}

std::unique_ptr<Manager> NewSystemdManager(std::string unit_dir) {
  return std::make_unique<SystemdManager>(std::move(unit_dir));
}

std::unique_ptr<Manager> NewManager() { return NewSystemdManager(); }

}  // namespace corvane::service
