/*
 * Checks how a service is put under systemd's control: the unit file that is written, the
 * systemctl calls made around it, and the way SIGTERM ends a running program. The fixture tests
 * work on a temporary unit directory with a recording systemctl, so they change nothing in the
 * system and can compare the exact calls and their order. Other tests give the generated unit text
 * to systemd-analyze where that is present, and skip themselves where it is not. The last tests
 * use the real runner with a PATH that leads nowhere, and a child process that signals itself.
 */
#include "platform/linux/service_systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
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

// Stands in for systemctl. A call is recorded before its failure is looked up, so a command set to
// fail still appears in calls. Failures are keyed by the first argument alone: an entry for
// "enable" fails that command for whatever unit it names.
class RecordingSystemctl : public SystemctlRunner {
 public:
  absl::Status Run(const Args& args) override {
    calls.push_back(args);
    // args[0] of an empty vector would be undefined, so a call without arguments is looked up
    // under the empty key.
    auto it = failures.find(args.empty() ? "" : args[0]);
    if (it != failures.end()) return absl::UnknownError(it->second);
    return absl::OkStatus();
  }
  std::vector<Args> calls;
  std::map<std::string, std::string> failures;  // first argument -> message
};

// Satisfies the constructor in tests that only install, remove or control the service. Stop() must
// not return, so a call to it by mistake ends the test binary at once.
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

// Each Make() builds a new service object over the same directory and recorder. What one operation
// leaves for the next is therefore the unit file on disk, as it is between separate runs of a
// command.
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
  // Make() hands over options_ as they are at the call, so the sandbox has to be set before it.
  options_.sandbox = {"agent", {"/srv/agent", "/var/log/agent"}};
  ASSERT_TRUE(Make()->Install().ok());
  const std::string unit = ReadFile(Unit());
  EXPECT_EQ(unit, SystemdUnitText(Definition(), options_.executable,
                                  options_.sandbox));
  // Most pieces begin with a line break, so that a key is found only at the start of a line, and
  // they span several lines to fix the order of the keys too.
  for (const char* line :
       {"[Unit]\nDescription=这是一个监控客户端工具。\n",
        "\nWants=network-online.target\nAfter=network-online.target\n",
        "\n[Service]\nType=simple\n"
        "ExecStart=\"/opt/monitor/monitor-client\"\n"
        "Environment=\"TOLMIR_MONITOR_CLIENT_PATH=/srv/agent\"\n"
        "SuccessExitStatus=1\nRestart=on-failure\nRestartSec=5\n"
        "User=agent\nUMask=0027\nMemoryMax=256M\n",
        "\nReadWritePaths=\"/srv/agent\"\n"
        "ReadWritePaths=\"/var/log/agent\"\n",
        "\n[Install]\nWantedBy=multi-user.target\n"}) {
    EXPECT_THAT(unit, HasSubstr(line));
  }
  // The reload comes before enable, so that systemd has read the new unit file by the time it is
  // asked to enable it.
  EXPECT_THAT(systemctl_.calls,
              ElementsAre(Args{"daemon-reload"},
                          Args{"enable", "monitor-client.service"}));
}

// A hand install runs as the owner of its folder, which it may write, with
// the folder its logs/ link leads to.
TEST(HandInstallSandboxTest, OwnerOfTheBaseAndWhereItsLogsGo) {
  TempDir dir;
  const std::string base = dir.Sub("base");
  fs::create_directories(base);
  SystemdSandbox sandbox = HandInstallSandbox(base);
  // Root gets an empty user name, any other user the name the password database has for the
  // effective user id.
  const std::string owner =
      geteuid() == 0 ? "" : std::string(getpwuid(geteuid())->pw_name);
  EXPECT_EQ(sandbox.user, owner);
  EXPECT_THAT(sandbox.writable, ElementsAre(base));

  fs::create_directories(dir.Sub("var/log/agent"));
  // With logs a link out of the base, write access to the base does not cover the place it leads
  // to, so the link's target is listed as a second writable path.
  fs::create_directory_symlink(dir.Sub("var/log/agent"), base + "/logs");
  EXPECT_THAT(HandInstallSandbox(base).writable,
              ElementsAre(base, dir.Sub("var/log/agent")));

  // Giving a folder to another user takes root's rights, so this part runs only then. It shows
  // that the user comes from the owner of the folder and not from the process: root runs the call,
  // yet the result is "nobody".
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(base.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(HandInstallSandbox(base).user, "nobody");
  }
  // A logs/ folder inside the base is written through the base.
  fs::remove(base + "/logs");
  fs::create_directory(base + "/logs");
  EXPECT_THAT(HandInstallSandbox(base).writable, ElementsAre(base));
}

// The second definition has another path value, so overwriting the unit would show as changed
// text. Clearing the calls after the first install leaves only those of the second, and there must
// be none: the refusal comes before systemctl is used.
TEST_F(SystemdServiceTest, SecondInstallFailsAndLeavesUnitUnchanged) {
  ASSERT_TRUE(Make()->Install().ok());
  const std::string before = ReadFile(Unit());
  systemctl_.calls.clear();
  absl::Status s = Make(Definition("/elsewhere"))->Install();
  EXPECT_EQ(s.message(), "service monitor-client already exists");
  EXPECT_EQ(ReadFile(Unit()), before);
  EXPECT_TRUE(systemctl_.calls.empty());
}

// Enabling is the last step of an install, when the unit file is already written. A failure there
// has to take the file away again, or the next attempt would be refused because the service
// already exists.
TEST_F(SystemdServiceTest, FailedEnableRemovesUnitAndReportsSystemctlMessage) {
  systemctl_.failures["enable"] = "Failed to enable unit: Access denied";
  absl::Status s = Make()->Install();
  EXPECT_EQ(s.message(), "Failed to enable unit: Access denied");
  EXPECT_FALSE(fs::exists(Unit()));
}

// The reverse of an install: the unit is disabled first, and the reload comes last, so that
// systemd drops the unit whose file is gone.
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

// With --no-block systemctl returns once the start job is queued. Without it, the stop returns
// when the job is done.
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
  // The checker also looks for the executable, so the path with the blank, percent and dollar
  // signs must lead to a real program. If the quoting were wrong, it would look for another path
  // and complain.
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

// systemd's own review rates the unit's confinement, as packaged (its own
// user, the log folder writable) and as a hand install by root, at 3.0 or
// lower ("OK"). It reads the unit file alone; no systemd needs to run.
TEST(SystemdUnitTextTest, SecurityExposureIsAtMostThree) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (access(analyze, X_OK) != 0) GTEST_SKIP() << analyze << " is missing";
  const struct {
    const char* what;
    SystemdSandbox sandbox;
  } cases[] = {
      {"packaged", {"monitor-client", {"/var/log/monitor-client"}}},
      {"by hand, as root", {"", {"/opt/monitor-client"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string unit = dir.Write(
        "monitor-client.service",
        SystemdUnitText(Definition("/var/lib/monitor-client"),
                        "/usr/bin/monitor-client", c.sandbox));
    const ProcessResult r = RunProcess(
        {analyze, "security", "--offline=true", "--no-pager", unit}, {},
        dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const size_t at = r.out.find("Overall exposure level for ");
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    const size_t colon = r.out.find(": ", at);
    // The number follows the first ": " after the phrase, and strtod stops at the blank behind it:
    // "...monitor-client.service: 2.8 OK" gives 2.8.
    const double exposure = std::strtod(r.out.c_str() + colon + 2, nullptr);
    // strtod returns 0 when it finds no number, which would pass the upper limit below; this check
    // catches that.
    EXPECT_GT(exposure, 0.0) << r.out.substr(at);
    EXPECT_LE(exposure, 3.0) << r.out;
  }
}

TEST(RealSystemctlTest, MissingCommandIsAnError) {
  // With an empty PATH systemctl cannot be found; the runner must say so
  // instead of crashing or reporting success.
  const char* old = std::getenv("PATH");
  // Copied before the change, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent-dir", 1);
  absl::Status s = NewSystemctlRunner()->Run({"--version"});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("systemctl"));
}

// Ends itself through the signal path: Start() returns while a detached thread sends SIGTERM to
// the process, and Stop() then exits with code 1. _Exit does not flush stdio buffers, so Start()
// flushes its own line; stderr is unbuffered and needs no flush.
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
  // The statement runs in a child process, which may exit without ending the test binary. Should
  // Run() return instead of the signal leading to Stop(), the child exits with 3 and the expected
  // code 1 is missed. The text is matched against the child's stderr, where Stop() writes it.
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
