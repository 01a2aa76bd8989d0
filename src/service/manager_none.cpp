// A stand-in until this platform's service manager is supported: the service
// is never installed.
#include <fmt/format.h>

#include "service/manager.hpp"

namespace corvane::service {

namespace {

class NoManager final : public Manager {
 public:
  corvane::Status Install(const std::string&, const std::string&) override { return Missing(); }
  corvane::Status Start() override { return Missing(); }
  Result<std::string> Status() override { return std::string(kStatusNotInstalled); }
  corvane::Status Stop() override { return Missing(); }
  corvane::Status Uninstall() override { return Missing(); }
  Result<State> QueryState() override { return State::kNotInstalled; }

 private:
  static corvane::Status Missing() {
    return Fail(Error(fmt::format("{} is not installed", kServiceName)));
  }
};

}  // namespace

std::unique_ptr<Manager> NewManager() { return std::make_unique<NoManager>(); }

}  // namespace corvane::service
