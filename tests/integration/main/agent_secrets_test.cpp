// The mail password and the link's private key never show: every failure
// path of the mail and of the server link, run through the real executable
// with a recognisable password and key, leaves neither on standard output,
// standard error or in the log file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>

#include "absl/strings/escaping.h"
#include "agent_run.h"
#include "smtp_test_server.h"
#include "scripted_smtp_peer.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace monitor {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using testing::ProcessResult;
using testing::RunProcess;
using testing::StartAgent;
using testing::StopAgent;
using testing::Subprocess;
using testing::TempDir;

constexpr char kPassword[] = "Pw-7f3a9c-never-shown";
constexpr char kFrom[] = "alarm@example.com";

// Runs the agent until `until` is on its standard output (or 20 s pass),
// stops it, and returns everything it wrote: stdout, stderr and the log.
std::string RunAgentUntil(const TempDir& dir, const std::string& until) {
  std::unique_ptr<Subprocess> agent = StartAgent(dir.path());
  EXPECT_TRUE(agent->WaitForOutput(until, seconds(20))) << agent->out();
  ProcessResult r = StopAgent(*agent);
  return r.out + r.err + testing::ReadFile(dir.Sub("logs/app.log"));
}

// What must not show: the password, and the AUTH PLAIN blob that carries it.
void ExpectNoPassword(const std::string& all) {
  const std::string blob = absl::Base64Escape(std::string("\0", 1) + kFrom +
                                              std::string("\0", 1) + kPassword);
  EXPECT_THAT(all, ::testing::Not(HasSubstr(kPassword)));
  EXPECT_THAT(all, ::testing::Not(HasSubstr(blob)));
}

// The base64 body lines of a PEM private key: none of them may show.
void ExpectNoKey(const std::string& all, const std::string& key_pem) {
  std::istringstream lines(key_pem);
  std::string line;
  int body = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line.rfind("-----", 0) == 0) continue;
    ++body;
    EXPECT_THAT(all, ::testing::Not(HasSubstr(line)));
  }
  EXPECT_GT(body, 0);
}

std::string MailConfig(int port) {
  return std::string(
             "monitor:\n"
             "  push:\n"
             "    enabled: true\n"
             "    type: email\n"
             "    email:\n"
             "      from: ") +
         kFrom + "\n      password: " + kPassword +
         "\n"
         "      host: 127.0.0.1\n"
         "      port: " +
         std::to_string(port) +
         "\n"
         "      to: ops@example.com\n"
         "      alarm-subject: 告警\n"
         "      alarm-content: '{name} 无法访问：{uri}'\n"
         "  checks:\n"
         "    - {name: down, no: D1, uri: 'http://127.0.0.1:9/'}\n";
}

// Whatever makes the agent crash, no core dump writes its memory (the
// password, the key) to disk: its core size limit is 0, and stays so.
TEST(AgentSecretsTest, TheAgentLeavesNoCoreDump) {
  TempDir dir;
  dir.Write("config.yaml", "monitor:\n  push:\n    type: email\n");
  std::unique_ptr<Subprocess> agent = StartAgent(dir.path());
  ASSERT_TRUE(agent->WaitForOutput("Service started", seconds(20)))
      << agent->out();
  const std::string limits =
      testing::ReadFile("/proc/" + std::to_string(agent->pid()) + "/limits");
  StopAgent(*agent);
  EXPECT_THAT(limits, ::testing::ContainsRegex(
                          "Max core file size +0 +0 +bytes"))
      << limits;
}

TEST(AgentSecretsTest, NoMailFailureShowsThePassword) {
  testing::TrustedTestCa ca;  // the agent inherits SSL_CERT_FILE
  const testing::IssuedPem trusted = ca.LoopbackServer();
  testing::TestCa other("an untrusted CA");
  testing::IssueOptions loopback;
  loopback.common_name = "127.0.0.1";
  loopback.ip_addresses = {"127.0.0.1"};
  const testing::IssuedPem untrusted = other.Issue(loopback);
  testing::IssueOptions misnamed;
  misnamed.dns_names = {"smtp.example.com"};
  const testing::IssuedPem wrong_name = ca.ca().Issue(misnamed);

  // Every answer of a server offering AUTH PLAIN, except one.
  auto except = [](const std::string& prefix, const std::string& reply) {
    return [prefix, reply, base = testing::AcceptingResponder({"AUTH PLAIN"})](
               const std::string& line) {
      return line.rfind(prefix, 0) == 0 ? reply : base(line);
    };
  };
  const std::string quoted =
      std::string("535 5.7.8 refused: ") + kPassword + " " +
      absl::Base64Escape(std::string("\0", 1) + kFrom + std::string("\0", 1) +
                         kPassword);
  struct Case {
    std::string name;
    std::string failure;                 // the end of the failure line
    const testing::IssuedPem* identity;  // null: nothing listens
    std::string greeting = "220 peer.test ESMTP";
    std::function<std::string(const std::string&)> respond = nullptr;
  } cases[] = {
      {"refused connection", "Connection refused", nullptr},
      {"untrusted certificate", "unable to get local issuer certificate",
       &untrusted},
      {"certificate for another name", "IP address mismatch", &wrong_name},
      {"greeting other than 220", "554 5.3.2 go away", &trusted,
       "554 5.3.2 go away"},
      {"auth refused", "535 5.7.8 Authentication credentials invalid", &trusted,
       "220 peer.test ESMTP",
       except("AUTH ", "535 5.7.8 Authentication credentials invalid")},
      {"auth refusal quoting the credentials",
       "535 5.7.8 refused: [redacted] [redacted]", &trusted,
       "220 peer.test ESMTP", except("AUTH ", quoted)},
      {"auth challenge", "unexpected server challenge", &trusted,
       "220 peer.test ESMTP", except("AUTH ", "334 ")},
      {"closed after auth", "connection closed by the server", &trusted,
       "220 peer.test ESMTP", except("MAIL ", testing::kClose)},
      {"sender refused", "550 5.7.1 sender refused", &trusted,
       "220 peer.test ESMTP", except("MAIL ", "550 5.7.1 sender refused")},
      {"recipient refused", "550 5.1.1 recipient refused", &trusted,
       "220 peer.test ESMTP", except("RCPT ", "550 5.1.1 recipient refused")},
      {"data refused", "554 5.5.1 no data", &trusted, "220 peer.test ESMTP",
       except("DATA", "554 5.5.1 no data")},
      {"message refused", "554 5.7.1 spam", &trusted, "220 peer.test ESMTP",
       except(".", "554 5.7.1 spam")},
      {"quit refused", "500 5.5.1 no", &trusted, "220 peer.test ESMTP",
       except("QUIT", "500 5.5.1 no")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::ScriptedSmtpPeer> peer;
    int port;
    if (c.identity == nullptr) {
      testing::PeerOptions options;
      options.respond = testing::AcceptingResponder();
      port = testing::ScriptedSmtpPeer(trusted, options).port();  // now closed
    } else {
      testing::PeerOptions options;
      options.greeting = c.greeting;
      options.respond = c.respond ? c.respond : testing::AcceptingResponder();
      peer = std::make_unique<testing::ScriptedSmtpPeer>(*c.identity, options);
      port = peer->port();
    }
    TempDir dir;
    dir.Write("config.yaml", MailConfig(port));
    const std::string all = RunAgentUntil(dir, "发送邮件失败：");
    EXPECT_THAT(all, HasSubstr(c.failure));
    ExpectNoPassword(all);
  }
}

class LinkSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* set : {"certs", "other"}) {
      ProcessResult made =
          RunProcess({"/bin/bash", GEN_DEV_CERTS_PATH, dir_.Sub(set)});
      ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    key_ = testing::ReadFile(dir_.Sub("certs/client-key.pem"));
    other_key_ = testing::ReadFile(dir_.Sub("other/client-key.pem"));
  }

  // monitor-sink presenting the server certificate of `server_set`, taking
  // clients of `client_ca_set`; returns its address.
  std::string StartSink(const std::string& server_set,
                        const std::string& client_ca_set) {
    sink_ = std::make_unique<Subprocess>(std::vector<std::string>{
        MONITOR_SINK_PATH, "--listen", "127.0.0.1:0", "--ca",
        dir_.Sub(client_ca_set + "/ca.pem"), "--cert",
        dir_.Sub(server_set + "/server.pem"), "--key",
        dir_.Sub(server_set + "/server-key.pem")});
    EXPECT_TRUE(sink_->WaitForErrorOutput(")\n", seconds(20)));
    std::smatch port;
    std::regex_search(sink_->err(), port, std::regex("port (\\d+)"));
    return "127.0.0.1:" + port[1].str();
  }

  void WriteConfig(const std::string& address, const std::string& key_file) {
    dir_.Write("config.yaml",
               "monitor:\n"
               "  os-check-enabled: true\n"
               "  push:\n"
               "    enabled: true\n"
               "    type: server\n"
               "    server-addr: " +
                   address + "\n    tls: {key-file: " + key_file +
                   "}\n"
                   "    email: {from: alarm@example.com, password: " +
                   kPassword +
                   "}\n"
                   "  task:\n"
                   "    basic-cron: '* * * * * *'\n");
  }

  TempDir dir_;
  std::string key_, other_key_;
  std::unique_ptr<Subprocess> sink_;
};

TEST_F(LinkSecretsTest, NoLinkFailureShowsTheKeyOrThePassword) {
  // A key file that is not a key, with a recognisable body.
  const std::string fake_body = absl::Base64Escape(
      "this is the private key material and it must never be shown, ever");
  dir_.Write("broken-key.pem", "-----BEGIN PRIVATE KEY-----\n" + fake_body +
                                   "\n-----END PRIVATE KEY-----\n");
  struct Case {
    std::string name;
    std::string failure;        // in the error line
    std::string server_set;     // empty: no server
    std::string client_ca_set;  // the CA the server takes clients from
    std::string key_file;
  } cases[] = {
      {"server down", "Connection refused", "", "", "certs/client-key.pem"},
      {"server certificate from another CA", "certificate verify failed",
       "other", "certs", "certs/client-key.pem"},
      {"client certificate refused", "Socket closed", "certs", "other",
       "certs/client-key.pem"},
      {"key of another pair", "client private key does not match", "certs",
       "certs", "other/client-key.pem"},
      {"key file that is not a key", "failed to parse client private key",
       "certs", "certs", "broken-key.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = c.server_set.empty()
                                    ? "127.0.0.1:9"
                                    : StartSink(c.server_set, c.client_ca_set);
    WriteConfig(address, c.key_file);
    std::filesystem::remove(dir_.Sub("logs/app.log"));
    const std::string all = RunAgentUntil(dir_, "\tERROR\tmetrics/");
    EXPECT_THAT(all, HasSubstr(c.failure));
    ExpectNoKey(all, key_);
    ExpectNoKey(all, other_key_);
    ExpectNoKey(all, testing::ReadFile(dir_.Sub("broken-key.pem")));
    ExpectNoPassword(all);
    if (sink_) {
      sink_->Signal(SIGTERM);
      sink_->Finish(seconds(20));
      sink_.reset();
    }
  }
}

}  // namespace
}  // namespace monitor
