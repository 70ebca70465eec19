// The whole agent against the reference receiver over mutual TLS, with the
// development certificates: what `./dev run` shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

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

TEST(AgentDemoTest, ChecksRunAndMetricsReachTheReceiver) {
  const TempDir dir;
  ProcessResult certs =
      RunProcess({"/bin/bash", GEN_DEV_CERTS_PATH, dir.Sub("certs")});
  ASSERT_EQ(certs.exit_code, 0) << certs.err;

  Subprocess sink({MONITOR_SINK_PATH, "--listen", "127.0.0.1:0", "--ca",
                   dir.Sub("certs/ca.pem"), "--cert",
                   dir.Sub("certs/server.pem"), "--key",
                   dir.Sub("certs/server-key.pem")});
  ASSERT_TRUE(sink.WaitForErrorOutput(")\n", seconds(20))) << sink.err();
  std::smatch port;
  ASSERT_TRUE(std::regex_search(sink.err(), port, std::regex("port (\\d+)")))
      << sink.err();

  dir.Write("config.yaml",
            "monitor:\n"
            "  sys-no: e2e-7\n"
            "  os-check-enabled: yes\n"
            "  push:\n"
            "    enabled: true\n"
            "    type: server\n"
            "    server-addr: 127.0.0.1:" +
                port[1].str() +
                "\n"
                "  task:\n"
                "    basic-cron: '* * * * * *'\n"
                "    memory-cron: '@every 1s'\n"
                "  checks:\n"
                "    - name: 停用\n"
                "      uri: http://127.0.0.1:9/\n");
  Subprocess agent({MONITOR_CLIENT_PATH},
                   {{"TOLMIR_MONITOR_CLIENT_PATH", dir.path()}});
  EXPECT_TRUE(sink.WaitForOutput("\"AddSystemInfoMonitor\"", seconds(30)));
  EXPECT_TRUE(sink.WaitForOutput("\"AddBasisCurrentMonitor\"", seconds(30)));
  EXPECT_TRUE(sink.WaitForOutput("\"AddMemoryCurrentMonitor\"", seconds(30)));
  EXPECT_TRUE(agent.WaitForOutput("验证失败[停用]：", seconds(30)));
  agent.Signal(SIGINT);
  ProcessResult a = agent.Finish(seconds(20));
  sink.Signal(SIGTERM);
  ProcessResult s = sink.Finish(seconds(20));

  EXPECT_EQ(a.exit_code, 1);
  EXPECT_THAT(a.out, HasSubstr("开始请求[停用]：http://127.0.0.1:9/\n"));
  EXPECT_THAT(a.out, ::testing::EndsWith("Service stopped\n"));
  EXPECT_THAT(a.out, ::testing::Not(HasSubstr("\tERROR\tmetrics/")));
  EXPECT_THAT(s.out, HasSubstr("\"sysNo\":\"e2e-7\""));
  EXPECT_THAT(s.out, HasSubstr("\"os\":\"linux\""));
}

}  // namespace
}  // namespace monitor
