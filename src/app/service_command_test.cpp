/*
 * Drives RunServiceAction through a fake Manager, so no real service is touched. The fixture's Run
 * clears both streams and returns the exit code, while the manager lives for the whole test and
 * gathers its calls. Configurations are real files in a temporary folder because install reads
 * them through config::Load.
 */
#include "app/service_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/process.hpp"
#include "support/process.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::WriteTextFile;

// Notes each call and answers with the error set for it, if any.
class FakeManager final : public service::Manager {
 public:
  // Joins both arguments into the record, so a test can check the exact program and configuration
  // path handed over.
  corvane::Status Install(const std::string& program, const std::string& config_path) override {
    calls.push_back("install " + program + " " + config_path);
    return answer();
  }
  corvane::Status Start() override {
    calls.push_back("start");
    return answer();
  }
  // Cannot go through answer(), since success has to carry the scripted text.
  Result<std::string> Status() override {
    calls.push_back("status");
    if (fail) return Fail(Error(*fail));
    return status;
  }
  corvane::Status Stop() override {
    calls.push_back("stop");
    return answer();
  }
  corvane::Status Uninstall() override {
    calls.push_back("uninstall");
    return answer();
  }
  // Left out of `calls`, as no service action asks for it.
  Result<service::State> QueryState() override { return service::State::kOther; }

  std::vector<std::string> calls;
  // While set, every recorded call fails with this text; the call is still noted first.
  std::optional<std::string> fail;
  std::string status = "running";

 private:
  corvane::Status answer() {
    if (fail) return Fail(Error(*fail));
    return {};
  }
};

class ServiceCommandTest : public ::testing::Test {
 protected:
  // Clears the streams but not manager_.calls, so calls pile up over several Runs in one test.
  int Run(const Args& args) {
    out_.str("");
    err_.str("");
    return RunServiceAction(args, manager_, out_, err_);
  }
  // A configuration that loads and validates.
  std::string ValidConfig() {
    fs::create_directories(dir_ / "captures");
    const std::string path = dir_ / "agent.json";
    WriteTextFile(path, R"({"dispatchCenterId": "7d444840-9dc0-11d1-b245-5ffdce74fad2", )"
                        R"("destinationUrl": "wss://dispatch.example/stream", "capturesDir": ")" +
                            (dir_ / "captures") + R"(", "spoolDir": ")" + (dir_ / "spool") + "\"}");
    return path;
  }
#ifdef _WIN32
  static std::string Program() { return ExecutablePath().value_or(""); }
#else
  // Asks the system directly rather than ExecutablePath, so the expected value does not depend on
  // the function that install itself uses.
  static std::string Program() { return fs::canonical("/proc/self/exe").string(); }
#endif

  TempDir dir_;
  FakeManager manager_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(ServiceCommandTest, EachActionPrintsItsLineAndExitsZero) {
  struct Case {
    Args args;
    std::string status;
    std::string want_out;
  };
  // The uninstall case also covers a single dash with `=`, and shows the path printed as given.
  const Case cases[] = {
      {{"status"}, "running", "corvane-agent is running\n"},
      {{"status"}, "not installed", "corvane-agent is not installed\n"},
      {{"start", "--config", "/ignored.json"}, "", ""},
      {{"stop"}, "", ""},
      {{"uninstall", "-config=/etc/site/agent.json"},
       "",
       "corvane-agent removed. The spool and /etc/site/agent.json were left alone.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    manager_.calls.clear();
    manager_.status = c.status;
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_EQ(out_.str(), c.want_out);
    EXPECT_EQ(err_.str(), "");
    // Exactly one call per action: start, for example, does not ask for the status first.
    EXPECT_EQ(manager_.calls, std::vector<std::string>{c.args[0]});
  }
}

TEST_F(ServiceCommandTest, AFailureIsTheManagersTextAndExitsOne) {
  manager_.fail = "Failed to stop corvane-agent.service: Access denied";
  for (const char* action : {"status", "start", "stop", "uninstall"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(Run({action}), 1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "Failed to stop corvane-agent.service: Access denied\n");
  }
}

TEST_F(ServiceCommandTest, AMissingUnknownOrBadlyFlaggedActionTouchesNothing) {
  const std::string needs = "service needs one of: install, uninstall, start, stop, status\n";
  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(err_.str(), needs);
  EXPECT_EQ(Run({"restart"}), 1);
  EXPECT_EQ(err_.str(), needs);
  EXPECT_EQ(Run({"Status"}), 1);
  EXPECT_EQ(err_.str(), needs);
  EXPECT_EQ(Run({"status", "--bogus"}), 1);
  EXPECT_NE(err_.str().find("corvane-agent service status"), std::string::npos) << err_.str();
  // Help counts as a failed parse here, so `-h` exits 1 with the flag's description on the error
  // stream.
  EXPECT_EQ(Run({"install", "-h"}), 1);
  EXPECT_NE(err_.str().find("config file the service should read"), std::string::npos);
  // Read once at the end, because the record covers all five Runs above.
  EXPECT_TRUE(manager_.calls.empty());
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ServiceCommandTest, InstallRegistersThisProgramWithTheAbsoluteConfigPath) {
  const std::string config = ValidConfig();
  // Run from the configuration's folder, so that the relative path stays on
  // its drive on Windows.
  const fs::path saved = fs::current_path();
  fs::current_path(dir_.path());
  const int code = Run({"install", "--config", "agent.json"});
  // Restored before the checks because the working folder belongs to the whole process and later
  // tests would inherit it.
  fs::current_path(saved);

  EXPECT_EQ(code, 0) << err_.str();
  const std::string absolute = fs::path(config).lexically_normal().string();
  EXPECT_EQ(manager_.calls, std::vector<std::string>{"install " + Program() + " " + absolute});
  EXPECT_EQ(out_.str(), "corvane-agent installed and started, running " + Program() + "\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ServiceCommandTest, InstallWithAnUnusableConfigurationRegistersNothing) {
  WriteTextFile(dir_ / "agent.json", R"({"destinationUrl": "wss://dispatch.example/stream"})");
  const Args missing = {"install", "--config", dir_ / "missing.json"};
  // One file exists but holds only the destination, the other does not exist; both stop at the
  // load, before Install.
  for (const Args& args : {Args{"install", "--config", dir_ / "agent.json"}, missing}) {
    SCOPED_TRACE(args[2]);
    EXPECT_EQ(Run(args), 1);
    const std::string err = err_.str();
    EXPECT_TRUE(err.starts_with("[ERROR - 0")) << err;
    EXPECT_TRUE(err.ends_with("\nrun `corvane-agent configure` first\n")) << err;
    // Two newlines, one before the hint and one after it, mean the configuration's own error takes
    // a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_TRUE(manager_.calls.empty());
}

TEST_F(ServiceCommandTest, InstallPassesTheManagersRefusalOnUnchanged) {
  manager_.fail = "corvane-agent is already installed; uninstall it first";
  // The configuration loads here, so the error comes from Install and carries no hint about
  // configuring.
  EXPECT_EQ(Run({"install", "--config", ValidConfig()}), 1);
  EXPECT_EQ(err_.str(), "corvane-agent is already installed; uninstall it first\n");
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace corvane::app
