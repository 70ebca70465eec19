// The whole agent against the reference receiver over mutual TLS, with the
// development certificates: what `./dev run` shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "subprocess.h"
#include "temp_dir.h"

namespace monitor {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using testing::ProcessResult;
using testing::RunProcess;
using testing::Subprocess;
using testing::TempDir;

// Development certificates in `dir`/certs, and monitor-sink on a free
// loopback port with them; `port` is that port.
void StartReceiver(const TempDir& dir, std::unique_ptr<Subprocess>& sink,
                   std::string& port) {
  ProcessResult certs =
      RunProcess({"/bin/bash", GEN_DEV_CERTS_PATH, dir.Sub("certs")});
  ASSERT_EQ(certs.exit_code, 0) << certs.err;
  sink = std::make_unique<Subprocess>(std::vector<std::string>{
      MONITOR_SINK_PATH, "--listen", "127.0.0.1:0", "--ca",
      dir.Sub("certs/ca.pem"), "--cert", dir.Sub("certs/server.pem"), "--key",
      dir.Sub("certs/server-key.pem")});
  ASSERT_TRUE(sink->WaitForErrorOutput(")\n", seconds(20))) << sink->err();
  std::smatch found;
  ASSERT_TRUE(
      std::regex_search(sink->err(), found, std::regex("port (\\d+)")))
      << sink->err();
  port = found[1].str();
}

TEST(AgentDemoTest, ChecksRunAndMetricsReachTheReceiver) {
  const TempDir dir;
  std::unique_ptr<Subprocess> sink;
  std::string port;
  ASSERT_NO_FATAL_FAILURE(StartReceiver(dir, sink, port));

  dir.Write("config.yaml",
            "monitor:\n"
            "  sys-no: e2e-7\n"
            "  os-check-enabled: yes\n"
            "  push:\n"
            "    enabled: true\n"
            "    type: server\n"
            "    server-addr: 127.0.0.1:" +
                port +
                "\n"
                "  task:\n"
                "    basic-cron: '* * * * * *'\n"
                "    memory-cron: '@every 1s'\n"
                "  checks:\n"
                "    - name: 停用\n"
                "      uri: http://127.0.0.1:9/\n");
  Subprocess agent({MONITOR_CLIENT_PATH},
                   {{"TOLMIR_MONITOR_CLIENT_PATH", dir.path()}});
  EXPECT_TRUE(sink->WaitForOutput("\"AddSystemInfoMonitor\"", seconds(30)));
  EXPECT_TRUE(sink->WaitForOutput("\"AddBasisCurrentMonitor\"", seconds(30)));
  EXPECT_TRUE(sink->WaitForOutput("\"AddMemoryCurrentMonitor\"", seconds(30)));
  EXPECT_TRUE(agent.WaitForOutput("验证失败[停用]：", seconds(30)));
  agent.Signal(SIGINT);
  ProcessResult a = agent.Finish(seconds(20));
  sink->Signal(SIGTERM);
  ProcessResult s = sink->Finish(seconds(20));

  EXPECT_EQ(a.exit_code, 1);
  EXPECT_THAT(a.out, HasSubstr("开始请求[停用]：http://127.0.0.1:9/\n"));
  EXPECT_THAT(a.out, ::testing::EndsWith("Service stopped\n"));
  EXPECT_THAT(a.out, ::testing::Not(HasSubstr("\tERROR\tmetrics/")));
  EXPECT_THAT(s.out, HasSubstr("\"sysNo\":\"e2e-7\""));
  EXPECT_THAT(s.out, HasSubstr("\"os\":\"linux\""));
}

// The agent needs no root on Linux: dropped to an ordinary user with no
// capabilities and no way to gain privileges, as the packaged unit runs it,
// it still reads and sends every metric.
TEST(AgentDemoTest, AsAnOrdinaryUserEveryMetricArrives) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the agent as nobody";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  const TempDir dir;
  std::unique_ptr<Subprocess> sink;
  std::string port;
  ASSERT_NO_FATAL_FAILURE(StartReceiver(dir, sink, port));
  dir.Write("config.yaml",
            "monitor:\n"
            "  sys-no: e2e-nobody\n"
            "  os-check-enabled: yes\n"
            "  push:\n"
            "    enabled: true\n"
            "    type: server\n"
            "    server-addr: 127.0.0.1:" +
                port +
                "\n"
                "  task:\n"
                "    basic-cron: '* * * * * *'\n"
                "    memory-cron: '* * * * * *'\n"
                "    disk-cron: '* * * * * *'\n"
                "    network-cron: '* * * * * *'\n");
  // The whole base is the user's, as the package gives it its folders.
  ASSERT_EQ(RunProcess({"/bin/chown", "-R", "nobody:nogroup", dir.path()})
                .exit_code,
            0);
  Subprocess agent({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                    "--clear-groups", "--inh-caps=-all", "--bounding-set=-all",
                    "--no-new-privs", MONITOR_CLIENT_PATH},
                   {{"TOLMIR_MONITOR_CLIENT_PATH", dir.path()}});
  for (const char* method :
       {"\"AddSystemInfoMonitor\"", "\"AddBasisCurrentMonitor\"",
        "\"AddMemoryCurrentMonitor\"", "\"AddDiskCurrentMonitor\"",
        "\"AddNetworkCurrentMonitor\""}) {
    EXPECT_TRUE(sink->WaitForOutput(method, seconds(30))) << method;
  }
  // More firings, reading the sink's output meanwhile.
  sink->WaitForOutput("\x01never printed", seconds(3));
  agent.Signal(SIGINT);
  ProcessResult a = agent.Finish(seconds(20));
  sink->Signal(SIGTERM);
  ProcessResult s = sink->Finish(seconds(20));
  EXPECT_EQ(a.exit_code, 1) << a.err;
  EXPECT_THAT(a.out, ::testing::Not(HasSubstr("\tERROR\t"))) << a.out;
  // It ran as nobody: the log it made is nobody's.
  struct stat log {};
  ASSERT_EQ(stat(dir.Sub("logs/app.log").c_str(), &log), 0);
  EXPECT_EQ(log.st_uid, getpwnam("nobody")->pw_uid);
  EXPECT_THAT(s.out, HasSubstr("\"sysNo\":\"e2e-nobody\""));
  EXPECT_THAT(s.out, HasSubstr("\"mountpoint\":\"/\""));
  EXPECT_THAT(s.out, HasSubstr("\"name\":\"lo\""));
  EXPECT_THAT(s.out, HasSubstr("\"cpuTotalPercent\""));
  EXPECT_THAT(s.out, HasSubstr("\"kernelVersion\""));
}

}  // namespace
}  // namespace monitor
