// Opening the link as start-up does: settings, files under the base
// directory, the client it gives and what gets logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "config/settings.h"
#include "grpcpp/channel.h"
#include "link/channel.h"
#include "link/client.h"
#include "log/capture.h"
#include "recording_server.h"
#include "server_link_fixture.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace monitor::link {
namespace {

using ::monitor::link::testing::RecordingServer;
using ::monitor::testing::IssueClient;
using ::monitor::testing::IssuedPem;
using ::monitor::testing::KeyFormat;
using ::monitor::testing::KeyKind;
using ::monitor::testing::TempDir;
using ::monitor::testing::TestCa;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// SkipEmpty drops the empty piece after a final newline, so "a\n" gives one element and an empty
// capture gives none. The size is therefore the number of lines logged.
std::vector<std::string> Lines(const std::string& text) {
  return absl::StrSplit(text, '\n', absl::SkipEmpty());
}

// Each test gets its own base directory, CA and certificates. A test starts a server from them,
// writes the files the settings will name, opens the link through OpenAndCapture and then calls
// through client_.
class OpenServerLinkTest : public ::testing::Test {
 protected:
  // The client CA is passed in both modes; the flag alone decides whether a client that shows no
  // certificate is turned away.
  std::unique_ptr<RecordingServer> StartServer(bool require_client_cert) {
    return RecordingServer::Start({.cert_pem = server_cert_.cert_pem,
                                   .key_pem = server_cert_.key_pem,
                                   .client_ca_pem = ca_.cert_pem(),
                                   .require_client_cert = require_client_cert});
  }

  // The certificate files where the defaults look for them.
  void WriteDefaultFiles() {
    testing::WriteLinkFiles(base_, ca_.cert_pem(), client_pem_);
  }

  // Push.Tls is left at its defaults, so a test must either write the files under certs/ or set
  // the three paths itself.
  static Config ServerConfig(const std::string& address) {
    Config config;
    config.Monitor.Push.Type = "server";
    config.Monitor.Push.ServerAddr = address;
    config.Monitor.Push.Enabled = true;
    return config;
  }

  // Opens the link with `config` read from the base directory, keeps its
  // client in client_, and returns what it logged.
  std::string OpenAndCapture(const Config& config) {
    // The capture has to exist before the settings are resolved and the link is opened, since both
    // happen in the next statement and its text is what the tests compare.
    log::LogCapture capture;
    client_ = OpenServerLink(ResolveSettings(config, base_.path()));
    // ASSERT_NE cannot be used in a function that returns a value, so a null client only records a
    // failure here and the caller carries on.
    EXPECT_NE(client_, nullptr);
    return capture.text();
  }

  TempDir base_;
  // Must stay above the two certificates: members are initialised in declaration order and both
  // are issued from this CA.
  TestCa ca_{"open link test CA"};
  IssuedPem server_cert_ = ca_.Issue({});
  // The key as an RSA key in PKCS#1 form, the form operators usually have.
  IssuedPem client_pem_ =
      IssueClient(ca_, KeyKind::kRsa2048, KeyFormat::kTraditional);
  // Replaced by each OpenAndCapture, so calls go to the server of the latest open.
  std::unique_ptr<MonitorServiceClient> client_;
};

TEST_F(OpenServerLinkTest, GivesAClientThatReachesTheServer) {
  auto server = StartServer(/*require_client_cert=*/true);
  ASSERT_NE(server, nullptr);
  WriteDefaultFiles();

  const std::string output = OpenAndCapture(ServerConfig(server->address()));
  EXPECT_EQ(output, "");
  ASSERT_NE(client_, nullptr);
  absl::StatusOr<service::ResultResponse> reply =
      client_->AddAlarmInfoMonitor({});
  EXPECT_TRUE(reply.ok()) << reply.status();
  ASSERT_EQ(server->Requests().size(), 1u);
  // The name comes from the client certificate, which shows that the identity was really presented
  // and not just loaded.
  EXPECT_EQ(server->Requests()[0].peer_name, "monitor-client");
}

TEST_F(OpenServerLinkTest, ReadsConfiguredFilesRelativeToTheBaseDirectory) {
  auto server = StartServer(/*require_client_cert=*/true);
  ASSERT_NE(server, nullptr);
  base_.Write("tls/root.pem", ca_.cert_pem());
  base_.Write("tls/me.pem", client_pem_.cert_pem);
  const std::string key_path =
      base_.Write("secret/me.key", client_pem_.key_pem);
  Config config = ServerConfig(server->address());
  // The order is CA, certificate, key. No default files are written in this test, so the call
  // below can succeed only if these three paths were the ones read.
  config.Monitor.Push.Tls = {"tls/root.pem", "./tls/me.pem", key_path};

  EXPECT_EQ(OpenAndCapture(config), "");
  EXPECT_TRUE(client_->AddAlarmInfoMonitor({}).ok());
}

TEST_F(OpenServerLinkTest, StartsConnectingBeforeTheFirstCall) {
  auto server = StartServer(/*require_client_cert=*/true);
  ASSERT_NE(server, nullptr);
  WriteDefaultFiles();
  // Opened as a bare channel so that its state can be watched without making a call.
  std::shared_ptr<grpc::Channel> channel = OpenServerLinkChannel(
      server->address(),
      ResolveSettings(ServerConfig(server->address()), base_.path())
          .link_files);
  ASSERT_NE(channel, nullptr);
  // An idle channel would stay idle here: nobody calls and nobody asks.
  const absl::Time give_up = absl::Now() + absl::Seconds(20);
  // The argument false only reads the state; true would itself ask an idle channel to connect and
  // so hide a link that never started.
  while (channel->GetState(false) != GRPC_CHANNEL_READY &&
         absl::Now() < give_up) {
    absl::SleepFor(absl::Milliseconds(20));
  }
  // The loop also ends quietly when the time is up, so this check is what fails then, and it
  // prints the state reached.
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
}

TEST_F(OpenServerLinkTest, AnIdentityThatDoesNotLoadIsLoggedOnceAndSkipped) {
  TestCa other_ca("other CA");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* logged;
  };
  const Case cases[] = {
      {"no client files", [&] { base_.Write("certs/ca.pem", ca_.cert_pem()); },
       "No such file or directory"},
      {"key of another certificate",
       [&] {
         // The good files are written first and one is then overwritten, which leaves the key as
         // the only thing wrong.
         WriteDefaultFiles();
         base_.Write("certs/client-key.pem", IssueClient(other_ca).key_pem);
       },
       "client private key does not match the certificate's public key"},
      {"certificate file holding a key",
       [&] {
         WriteDefaultFiles();
         base_.Write("certs/client.pem", client_pem_.key_pem);
       },
       "failed to find any PEM certificate"},
  };
  // Both servers use the same CA and certificate, so a different outcome can only come from the
  // demand for a client certificate.
  auto strict = StartServer(/*require_client_cert=*/true);
  auto lenient = StartServer(/*require_client_cert=*/false);
  ASSERT_NE(strict, nullptr);
  ASSERT_NE(lenient, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the previous case would otherwise remain: "no client files" would find a
    // client certificate if it were not run first.
    std::filesystem::remove_all(base_.path() + "/certs");
    c.prepare();

    const std::string output = OpenAndCapture(ServerConfig(strict->address()));
    std::vector<std::string> lines = Lines(output);
    // Fatal because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << output;
    EXPECT_THAT(lines[0], HasSubstr("\tERROR\t"));
    EXPECT_THAT(lines[0], HasSubstr(c.logged));
    EXPECT_THAT(lines[0], HasSubstr(base_.path() + "/certs/client.pem"));
    // Matters most in the last case, where the file read as a certificate holds the private key.
    EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("PRIVATE KEY")));
    // The link is open all the same; only a server that insists refuses.
    absl::Status refused = client_->AddAlarmInfoMonitor({}).status();
    EXPECT_EQ(refused.code(), absl::StatusCode::kUnavailable) << refused;

    // Opening again logs its own single line, so "once" means once per open. It also replaces
    // client_, and the next call reaches the lenient server.
    EXPECT_EQ(Lines(OpenAndCapture(ServerConfig(lenient->address()))).size(),
              1u);
    EXPECT_TRUE(client_->AddAlarmInfoMonitor({}).ok());
  }
  // Checked after all the cases: the refusals came before any request was recorded.
  EXPECT_TRUE(strict->Requests().empty());
}

TEST_F(OpenServerLinkTest,
       ACaFileWithoutACertificateIsSilentAndEveryCallFails) {
  auto server = StartServer(/*require_client_cert=*/true);
  ASSERT_NE(server, nullptr);
  WriteDefaultFiles();
  // Covers a file with unusable text and an empty one; the missing file follows after the loop.
  for (const std::string& ca_text :
       {std::string("not a certificate"), std::string()}) {
    base_.Write("certs/ca.pem", ca_text);
    EXPECT_EQ(OpenAndCapture(ServerConfig(server->address())), "");
    absl::Status status = client_->AddAlarmInfoMonitor({}).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable) << status;
  }
  std::filesystem::remove(base_.path() + "/certs/ca.pem");
  EXPECT_EQ(OpenAndCapture(ServerConfig(server->address())), "");
  EXPECT_FALSE(client_->AddAlarmInfoMonitor({}).ok());
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(OpenServerLinkTest, AServerThatIsDownDoesNotHoldStartUp) {
  WriteDefaultFiles();
  int port;
  {
    // The probe serves only to obtain a port number. It is destroyed at the end of this block,
    // before the link is opened to that port.
    auto probe = StartServer(true);
    ASSERT_NE(probe, nullptr);
    port = probe->port();
  }
  EXPECT_EQ(OpenAndCapture(ServerConfig("127.0.0.1:" + std::to_string(port))),
            "");
  absl::Status status = client_->AddAlarmInfoMonitor({}).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable) << status;
  // The prefix is part of the message text itself, in addition to the status code checked above.
  EXPECT_THAT(std::string(status.message()),
              StartsWith("rpc error: code = Unavailable desc = "));
}

}  // namespace
}  // namespace monitor::link
