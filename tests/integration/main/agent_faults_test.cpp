// The agent's other roads under faults, end to end with the real executable:
// a mail server that hangs, an endpoint that trickles, a log directory that
// cannot be used or a disk that is full, and configurations full of bad
// values. Each test bounds the agent's threads, memory and descriptors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "agent_run.h"
#include "smtp_test_server.h"
#include "scripted_smtp_peer.h"
#include "scripted_tcp_peer.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace monitor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CountOf;
using testing::ExpectWithinBounds;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessResult;
using testing::PumpFor;
using testing::RunProcess;
using testing::ScriptedTcpPeer;
using testing::StartAgent;
using testing::StopAgent;
using testing::Subprocess;
using testing::TempDir;

using Env = std::map<std::string, std::optional<std::string>>;

// One failing HTTP check every second: a steady stream of log lines.
constexpr char kBusyChecks[] =
    "monitor:\n"
    "  task:\n"
    "    check-http-cron: '* * * * * *'\n"
    "  checks:\n"
    "    - {name: down, no: D1, uri: 'http://127.0.0.1:9/'}\n";

TEST(AgentFaultsTest, MailServerHangingAfterItsGreetingFailsAtTheStepLimit) {
  testing::TrustedTestCa ca;  // the agent inherits SSL_CERT_FILE
  testing::PeerOptions options;
  options.respond = [](const std::string&) {
    return std::string(testing::kHang);
  };
  testing::ScriptedSmtpPeer peer(ca.LoopbackServer(), options);
  TempDir dir;
  dir.Write("config.yaml",
            "monitor:\n"
            "  push:\n"
            "    enabled: true\n"
            "    type: email\n"
            "    email:\n"
            "      from: alarm@example.com\n"
            "      password: s3cret-of-the-mail\n"
            "      host: 127.0.0.1\n"
            "      port: " +
                std::to_string(peer.port()) +
                "\n"
                "      to: ops@example.com\n"
                "      alarm-subject: 告警\n"
                "      alarm-content: '{name} 无法访问：{uri}'\n"
                "  task:\n"
                "    check-http-cron: '*/5 * * * * *'\n"
                "  checks:\n"
                "    - {name: down, no: D1, uri: 'http://127.0.0.1:9/'}\n");
  auto agent = StartAgent(dir.path());
  // The first pass's mail waits 30 s for the reply to EHLO; the passes every
  // 5 s meanwhile wait behind it, each on its own thread.
  ASSERT_TRUE(agent->WaitForOutput("开始发送邮件", seconds(20)))
      << agent->out();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(agent->WaitForOutput(
      "发送邮件失败：no reply from the server within 30s", seconds(45)))
      << agent->out();
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(29));
  ExpectWithinBounds(*agent);
  ProcessResult r = StopAgent(*agent);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cret-of-the-mail")));
  EXPECT_THAT(peer.lines(), ::testing::Contains("EHLO localhost"));
}

TEST(AgentFaultsTest, EndpointTricklingForeverIsGivenUpAfter10s) {
  ScriptedTcpPeer peer(ScriptedTcpPeer::Mode::kTrickle);
  TempDir dir;
  dir.Write("config.yaml",
            "monitor:\n"
            "  task:\n"
            "    check-http-cron: '*/5 * * * * *'\n"
            "  checks:\n"
            "    - {name: trickle, no: T1, uri: 'http://127.0.0.1:" +
                std::to_string(peer.port()) + "/'}\n");
  auto agent = StartAgent(dir.path());
  ASSERT_TRUE(agent->WaitForOutput("开始请求[trickle]", seconds(20)));
  EXPECT_TRUE(agent->WaitForOutput("验证失败[trickle]：", seconds(15)))
      << agent->out();
  PumpFor({agent.get()}, seconds(12));
  EXPECT_GE(CountOf(agent->out(), "验证失败[trickle]："), 2u);
  EXPECT_THAT(agent->out(), HasSubstr("timed out after 10"));
  EXPECT_GE(peer.accepted(), 3);
  ExpectWithinBounds(*agent);
  StopAgent(*agent);
}

TEST(AgentFaultsTest, LogDirectoryUnusableAtStartIsUsedOnceItCanBeMade) {
  TempDir dir;
  dir.Write("config.yaml", kBusyChecks);
  dir.Write("logs", "a file where the directory should be\n");
  auto agent = StartAgent(dir.path());
  ASSERT_TRUE(agent->WaitForOutput("验证失败[down]：", seconds(20)));
  EXPECT_TRUE(agent->WaitForErrorOutput("write error: ", seconds(5)))
      << agent->err();
  EXPECT_THAT(agent->err(), HasSubstr(dir.Sub("logs")));
  fs::remove(dir.Sub("logs"));

  const std::string log = dir.path() + "/logs/app.log";
  bool written = false;
  for (int i = 0; i < 100 && !written; ++i) {
    PumpFor({agent.get()}, milliseconds(100));
    written = fs::exists(log) && testing::ReadFile(log).find(
                                     "验证失败[down]：") != std::string::npos;
  }
  EXPECT_TRUE(written);
  ExpectWithinBounds(*agent);
  StopAgent(*agent);
}

// The log on a tmpfs of its own, full from the start, in a private mount
// namespace (unshare, as root or in a user namespace).
TEST(AgentFaultsTest, DiskFullForTheLogThenFreedAgain) {
  if (RunProcess({"/usr/bin/unshare", "-rm", "/bin/true"}).exit_code != 0) {
    GTEST_SKIP() << "no private mount namespace here (unshare -rm refused), "
                    "so no tmpfs of the test's own to fill";
  }
  TempDir dir;
  dir.Write("config.yaml", kBusyChecks);
  fs::create_directory(dir.Sub("logs"));
  Subprocess agent(
      {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
       "mount -t tmpfs -o size=64k tmpfs \"$0/logs\" && "
       "(dd if=/dev/zero of=\"$0/logs/filler\" bs=4k 2>/dev/null; true) && "
       "exec \"$1\"",
       dir.path(), MONITOR_CLIENT_PATH},
      Env{{"TOLMIR_MONITOR_CLIENT_PATH", dir.path()}});
  ASSERT_TRUE(agent.WaitForOutput("验证失败[down]：", seconds(20)))
      << agent.err();
  EXPECT_TRUE(agent.WaitForErrorOutput("No space left on device", seconds(5)))
      << agent.err();
  // Lines keep coming on standard output while the disk is full.
  const size_t before = CountOf(agent.out(), "验证失败[down]：");
  PumpFor({&agent}, seconds(3));
  EXPECT_GT(CountOf(agent.out(), "验证失败[down]："), before);
  ExpectWithinBounds(agent);

  // The agent's view of its file system, from outside its namespace.
  const std::string logs =
      "/proc/" + std::to_string(agent.pid()) + "/root" + dir.path() + "/logs";
  fs::remove(logs + "/filler");
  bool written = false;
  for (int i = 0; i < 100 && !written; ++i) {
    PumpFor({&agent}, milliseconds(100));
    written = testing::ReadFile(logs + "/app.log").find("验证失败[down]：") !=
              std::string::npos;
  }
  EXPECT_TRUE(written);
  StopAgent(agent);
}

// Values of the right type that are wrong all the same: the agent starts,
// says what it can, and runs on.
TEST(AgentFaultsTest, BadValuesOfTheRightTypeLeaveTheAgentRunning) {
  TempDir dir;
  dir.Write("config.yaml",
            "monitor:\n"
            "  sys-no: ''\n"
            "  os-check-enabled: true\n"
            "  push:\n"
            "    enabled: true\n"
            "    type: server\n"
            "    server-addr: 'no-such-host.invalid:notaport'\n"
            "    interval: -5\n"
            "    cert-alarm-day: -1\n"
            "    tls: {ca-file: /nonexistent/ca.pem, cert-file: '', "
            "key-file: /dev/null}\n"
            "  task:\n"
            "    check-http-cron: '*/61 * * * * *'\n"
            "    check-cert-cron: 'every day'\n"
            "    basic-cron: '* * * * * * *'\n"
            "    memory-cron: '@every -1s'\n"
            "    network-cron: 'TZ=Nowhere/Nothing * * * * * *'\n"
            "    disk-cron: '0 0 0 31 2 *'\n"
            "    os-cron: '@every 0s'\n"
            "  checks:\n"
            "    - {name: empty}\n"
            "    - {name: nonsense, uri: 'ht tp://x y'}\n"
            "    - {name: other, type: ftp, uri: 'ftp://127.0.0.1:9/'}\n"
            "    - {name: cert-plain, type: cert, uri: 'http://127.0.0.1:9/'}\n"
            "    - {name: Cert, type: CERT, uri: 'https://127.0.0.1:9/'}\n");
  auto agent = StartAgent(dir.path());
  ASSERT_TRUE(agent->WaitForOutput("验证结束[cert-plain]", seconds(20)))
      << agent->out();
  PumpFor({agent.get()}, seconds(3));
  const std::string& out = agent->out();
  EXPECT_THAT(out, HasSubstr("\tERROR\tlink/channel.cpp:"));
  EXPECT_THAT(out, HasSubstr("client identity ("));
  EXPECT_THAT(out, HasSubstr("验证失败[empty]："));
  EXPECT_THAT(out, HasSubstr("验证失败[nonsense]："));
  EXPECT_THAT(out, HasSubstr("验证失败[cert-plain]："));
  // A type other than http, empty or exactly cert is no check at all.
  EXPECT_THAT(out, Not(HasSubstr("[other]")));
  EXPECT_THAT(out, Not(HasSubstr("[Cert]")));
  // The unresolvable server fails each firing at once.
  EXPECT_GE(CountOf(out, "\tERROR\tmetrics/send.cpp"), 2u);
  ExpectWithinBounds(*agent);
  StopAgent(*agent);
}

// Values of the wrong type, each on its own line: the agent stops with
// status 1 and names the first one.
TEST(AgentFaultsTest, ValuesOfTheWrongTypeStopTheAgentAtStart) {
  struct Case {
    std::string yaml;
    std::string message;
  } cases[] = {
      {"monitor:\n  os-check-enabled: 1\n",
       "line 2: cannot decode \"1\" as a boolean"},
      {"monitor:\n  push:\n    interval: 10s\n",
       "line 3: cannot decode \"10s\" as a number"},
      {"monitor:\n  push:\n    email:\n      port: 99999999999999999999\n",
       "line 4: "},
      {"monitor:\n  checks: {name: x}\n", "line 2: "},
      {"monitor:\n  task: [a, b]\n", "line 2: "},
      {"monitor:\n  sys-no: [1]\n", "line 2: "},
      {"monitor:\n  sys-no: a\n  sys-no: b\n",
       "line 3: key \"sys-no\" is given twice"},
      {"monitor:\n  sys-no: 'unclosed\n", "line "},
      {"monitor:\n\tsys-no: tab\n", "line "},
      {"\xff\xfe bad bytes\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    TempDir dir;
    dir.Write("config.yaml", c.yaml);
    ProcessResult r = RunProcess({MONITOR_CLIENT_PATH},
                                 {{"TOLMIR_MONITOR_CLIENT_PATH", dir.path()}});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Error decoding YAML: " + c.message)) << r.out;
  }
}

}  // namespace
}  // namespace monitor
