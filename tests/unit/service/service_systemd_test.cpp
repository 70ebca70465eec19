#include "platform/linux/service_systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "subprocess.h"
#include "temp_dir.h"

namespace monitor::platform {
namespace {

namespace fs = std::filesystem;
using ::monitor::testing::ProcessResult;
using ::monitor::testing::ReadFile;
using ::monitor::testing::RunProcess;
using ::monitor::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

class RecordingSystemctl : public SystemctlRunner {
 public:
  absl::Status Run(const Args& args) override {
    calls.push_back(args);
    auto it = failures.find(args.empty() ? "" : args[0]);
    if (it != failures.end()) return absl::UnknownError(it->second);
    return absl::OkStatus();
  }
  std::vector<Args> calls;
  std::map<std::string, std::string> failures;  // first argument -> message
};

class NeverRunProgram : public ServiceProgram {
 public:
  absl::Status Start() override { return absl::OkStatus(); }
  [[noreturn]] void Stop() override { std::abort(); }
};

ServiceDefinition Definition(const std::string& path_value = "/srv/agent") {
  ServiceDefinition d;
  d.name = "monitor-client";
  d.display_name = "监控客户端";
  d.description = "这是一个监控客户端工具。";
  d.environment = {{"TOLMIR_MONITOR_CLIENT_PATH", path_value}};
  return d;
}

class SystemdServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.unit_dir = dir_.path();
    options_.executable = "/opt/monitor/monitor-client";
    options_.systemctl = &systemctl_;
  }

  std::unique_ptr<Service> Make(const ServiceDefinition& d = Definition()) {
    return NewSystemdService(d, &program_, options_);
  }
  std::string Unit() const { return dir_.Sub("monitor-client.service"); }

  TempDir dir_;
  SystemdOptions options_;
  RecordingSystemctl systemctl_;
  NeverRunProgram program_;
};

TEST_F(SystemdServiceTest, InstallWritesUnitThenReloadsAndEnables) {
  ASSERT_TRUE(Make()->Install().ok());
  EXPECT_EQ(ReadFile(Unit()),
            "[Unit]\n"
            "Description=这是一个监控客户端工具。\n"
            "\n[Service]\nType=simple\n"
            "ExecStart=\"/opt/monitor/monitor-client\"\n"
            "Environment=\"TOLMIR_MONITOR_CLIENT_PATH=/srv/agent\"\n"
            "Restart=no\nSuccessExitStatus=1\n"
            "\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_THAT(systemctl_.calls,
              ElementsAre(Args{"daemon-reload"},
                          Args{"enable", "monitor-client.service"}));
}

TEST_F(SystemdServiceTest, SecondInstallFailsAndLeavesUnitUnchanged) {
  ASSERT_TRUE(Make()->Install().ok());
  const std::string before = ReadFile(Unit());
  systemctl_.calls.clear();
  absl::Status s = Make(Definition("/elsewhere"))->Install();
  EXPECT_EQ(s.message(), "service monitor-client already exists");
  EXPECT_EQ(ReadFile(Unit()), before);
  EXPECT_TRUE(systemctl_.calls.empty());
}

TEST_F(SystemdServiceTest, FailedEnableRemovesUnitAndReportsSystemctlMessage) {
  systemctl_.failures["enable"] = "Failed to enable unit: Access denied";
  absl::Status s = Make()->Install();
  EXPECT_EQ(s.message(), "Failed to enable unit: Access denied");
  EXPECT_FALSE(fs::exists(Unit()));
}

TEST_F(SystemdServiceTest, UninstallDisablesRemovesAndReloads) {
  ASSERT_TRUE(Make()->Install().ok());
  systemctl_.calls.clear();
  ASSERT_TRUE(Make()->Uninstall().ok());
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_THAT(systemctl_.calls,
              ElementsAre(Args{"disable", "monitor-client.service"},
                          Args{"daemon-reload"}));
}

TEST_F(SystemdServiceTest, UninstallOfAbsentServiceFails) {
  EXPECT_EQ(Make()->Uninstall().message(),
            "service monitor-client is not installed");
  EXPECT_TRUE(systemctl_.calls.empty());
}

TEST_F(SystemdServiceTest, StartDoesNotWaitAndStopDoes) {
  ASSERT_TRUE(Make()->Start().ok());
  ASSERT_TRUE(Make()->Stop().ok());
  EXPECT_THAT(systemctl_.calls,
              ElementsAre(Args{"start", "--no-block", "monitor-client.service"},
                          Args{"stop", "monitor-client.service"}));
  systemctl_.failures["start"] =
      "Failed to start monitor-client.service: Unit monitor-client.service "
      "not found.";
  EXPECT_EQ(Make()->Start().message(), systemctl_.failures["start"]);
}

TEST(SystemdUnitTextTest, QuotesWhatSystemdWouldOtherwiseInterpret) {
  ServiceDefinition d = Definition("rel dir/100%\"x\\y$HOME");
  std::string text = SystemdUnitText(d, "/opt/my agent/50%/$bin\"q\\");
  EXPECT_THAT(text,
              HasSubstr("ExecStart=\"/opt/my agent/50%%/$bin\\\"q\\\\\"\n"));
  EXPECT_THAT(text, HasSubstr("Environment=\"TOLMIR_MONITOR_CLIENT_PATH=rel "
                              "dir/100%%\\\"x\\\\y$HOME\"\n"));
}

TEST(SystemdUnitTextTest, EmptyPathValueIsStoredEmpty) {
  EXPECT_THAT(SystemdUnitText(Definition(""), "/bin/x"),
              HasSubstr("Environment=\"TOLMIR_MONITOR_CLIENT_PATH=\"\n"));
}

// systemd's own checker accepts the unit as written, also for an executable
// path that needs quoting. It needs no running systemd.
TEST(SystemdUnitTextTest, SystemdAnalyzeVerifyAcceptsTheUnit) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (access(analyze, X_OK) != 0) GTEST_SKIP() << analyze << " is missing";
  TempDir dir;
  const std::string exe = dir.Sub("my agent/50%/$bin/monitor-client");
  fs::create_directories(fs::path(exe).parent_path());
  fs::create_symlink("/bin/true", exe);
  const std::string unit =
      dir.Write("monitor-client.service",
                SystemdUnitText(Definition("/srv/a b/100%"), exe));
  const ProcessResult r = RunProcess({analyze, "verify", unit}, {}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Unknown keys and bad values are only warnings: any output is a fault.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

TEST(RealSystemctlTest, MissingCommandIsAnError) {
  // With an empty PATH systemctl cannot be found; the runner must say so
  // instead of crashing or reporting success.
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent-dir", 1);
  absl::Status s = NewSystemctlRunner()->Run({"--version"});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("systemctl"));
}

class SignalProgram : public ServiceProgram {
 public:
  absl::Status Start() override {
    std::fputs("Service started\n", stdout);
    std::fflush(stdout);
    // Another thread asks for the stop, as Ctrl+C or systemd would.
    std::thread([] { kill(getpid(), SIGTERM); }).detach();
    return absl::OkStatus();
  }
  [[noreturn]] void Stop() override {
    std::fputs("Service stopped\n", stderr);
    std::_Exit(1);
  }
};

TEST(SystemdRunTest, SigtermCallsStop) {
  EXPECT_EXIT(
      {
        SignalProgram program;
        RecordingSystemctl systemctl;
        SystemdOptions options;
        options.systemctl = &systemctl;
        NewSystemdService(Definition(), &program, options)->Run().IgnoreError();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1), "Service stopped");
}

}  // namespace
}  // namespace monitor::platform
