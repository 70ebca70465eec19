// The SMTP conversation's failure paths and choices, against a scripted TLS
// peer on loopback: what the client sends, what it logs and what it writes
// as console lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "smtp_test_server.h"
#include "notify/mail.h"
#include "scripted_smtp_peer.h"
#include "smtp/smtp.h"

namespace monitor {
namespace {

using testing::AcceptingResponder;
using testing::CapturedOutput;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kClose;
using testing::kHang;
using ::testing::Not;
using testing::PeerOptions;
using testing::ScriptedSmtpPeer;
using ::testing::StartsWith;
using testing::TrustedTestCa;

// The password is part of the AUTH line in kFullConversation, so the two change together. The
// redaction test also searches the output for this exact text.
constexpr char kPassword[] = "hunter2-secret";

// Settings for a peer on loopback. From ends up in MAIL FROM and To in RCPT TO, and
// kFullConversation spells out what a client with these settings sends, so a change here has to be
// made there too.
MonitorPushEmailConfig Settings(int port) {
  MonitorPushEmailConfig email;
  email.From = "alarm@example.com";
  email.Password = kPassword;
  email.Host = "127.0.0.1";
  email.Port = port;
  email.To = "ops@example.com";
  return email;
}

// The peer as the client dials it.
MailServer Server(const ScriptedSmtpPeer& peer) {
  return {"127.0.0.1", peer.port()};
}

// Sets the responder alone. Tests that need another greeting, cipher list or TLS version change
// those fields on the result before they start the peer with it.
PeerOptions Options(std::function<std::string(const std::string&)> respond) {
  PeerOptions options;
  options.respond = std::move(respond);
  return options;
}

// A responder that answers `line` (or lines starting with it) with `reply`
// and everything else as a server offering `extensions` would.
std::function<std::string(const std::string&)> Except(
    const std::string& line, const std::string& reply,
    std::vector<std::string> extensions = {"AUTH PLAIN"}) {
  // Everything is captured by value, because the returned function is called by the peer long
  // after the arguments are gone.
  return [line, reply, base = AcceptingResponder(std::move(extensions))](
             const std::string& got) {
    // rfind with position 0 matches at the start of the line only: "MAIL" catches "MAIL
    // FROM:<...>" but not a line that holds the word further on.
    return got.rfind(line, 0) == 0 ? reply : base(got);
  };
}

// What the server receives when AUTH PLAIN is the one extension offered and nothing fails before
// QUIT. The "." that ends the message is not among the recorded lines. Tests of early failures
// compare against a prefix of this list, so the order matters.
const std::vector<std::string> kFullConversation = {
    "EHLO localhost",
    "AUTH PLAIN AGFsYXJtQGV4YW1wbGUuY29tAGh1bnRlcjItc2VjcmV0",
    "MAIL FROM:<alarm@example.com>",
    "RCPT TO:<ops@example.com>",
    "DATA",
    "QUIT"};

// A CA and a server certificate made anew for each test. The console lines that the tests expect
// depend on how far the client got: a failed connect or handshake gives "Dialing Error" and
// "Create smpt client error", a bad or absent greeting gives the second alone, and a failed AUTH
// gives "Error during AUTH". Failures at other steps show in the log entry only.
class SmtpFaultsTest : public ::testing::Test {
 protected:
  // Must stay above identity_, which is issued from it: members are initialised in the order of
  // their declaration.
  TrustedTestCa ca_;
  testing::IssuedPem identity_ = ca_.LoopbackServer();
};

// Connect and handshake have succeeded by the time the greeting is read, hence no "Dialing Error"
// line. SendMailAlarm's outcome is judged from what it prints, which is read after Finish().
TEST_F(SmtpFaultsTest, GreetingOtherThan220LeavesOneConsoleLine) {
  PeerOptions options = Options(AcceptingResponder());
  options.greeting = "554 5.3.2 no service for you";
  ScriptedSmtpPeer peer(identity_, options);

  CapturedOutput output;
  SendMailAlarm(Settings(peer.port()), "s", "b");
  output.Finish();

  const std::string error = "554 5.3.2 no service for you";
  EXPECT_THAT(output.ConsoleLines(),
              ElementsAre("Create smpt client error: " + error));
  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件", "ERROR 发送邮件失败：" + error));
  // The server speaks first in SMTP, so a client that gives up at the greeting has sent nothing.
  EXPECT_THAT(peer.lines(), IsEmpty());
}

TEST_F(SmtpFaultsTest, SilentServerFailsTheStepAtItsTimeLimit) {
  // The greeting is left at its default, so the client gets through it and stalls on the reply to
  // its first command. With the default limits the test would wait for longer than the 300ms set
  // below.
  ScriptedSmtpPeer peer(identity_, Options([](const std::string&) {
                          return std::string(kHang);
                        }));
  SmtpLimits limits;
  limits.reply = absl::Milliseconds(300);

  CapturedOutput output;
  SendMailAlarm(Settings(peer.port()), "s", "b", limits);
  output.Finish();

  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件",
                          "ERROR 发送邮件失败：no reply from the server "
                          "within 300ms"));
  EXPECT_EQ(output.err(), "");
  // No HELO on a connection that has gone silent.
  EXPECT_THAT(peer.lines(), ElementsAre("EHLO localhost"));
}

// The reply limit covers the greeting as well, although no command has been sent yet. The failure
// is reported like a refused greeting, with the client never created.
TEST_F(SmtpFaultsTest, SilentServerBeforeTheGreeting) {
  PeerOptions options = Options(AcceptingResponder());
  options.greeting = kHang;
  ScriptedSmtpPeer peer(identity_, options);
  SmtpLimits limits;
  limits.reply = absl::Milliseconds(200);

  CapturedOutput output;
  SendMailAlarm(Settings(peer.port()), "s", "b", limits);
  output.Finish();

  const std::string error = "no reply from the server within 200ms";
  EXPECT_THAT(output.ConsoleLines(),
              ElementsAre("Create smpt client error: " + error));
  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件", "ERROR 发送邮件失败：" + error));
}

TEST_F(SmtpFaultsTest, HandshakeThatNeverCompletesTimesOut) {
  // A listening socket that nobody serves: TCP connects, TLS never answers.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The address is zeroed, so the port is 0 and bind lets the kernel choose a free one.
  // getsockname then reads back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), size), 0);
  // The kernel completes TCP connections for a listening socket by itself, without accept. The
  // client's connect therefore succeeds, and it is the TLS handshake that gets no answer.
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const int port = ntohs(addr.sin_port);
  SmtpLimits limits;
  limits.handshake = absl::Milliseconds(200);

  CapturedOutput output;
  SendMailAlarm(Settings(port), "s", "b", limits);
  output.Finish();
  // Closed only after the delivery has failed. Closing earlier would reset the connection and give
  // another error than the timeout.
  close(fd);

  const std::string error =
      "TLS handshake with 127.0.0.1:" + std::to_string(port) +
      ": timed out after 200ms";
  EXPECT_THAT(output.ConsoleLines(),
              ElementsAre("Dialing Error: " + error,
                          "Create smpt client error: " + error));
  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件", "ERROR 发送邮件失败：" + error));
}

TEST_F(SmtpFaultsTest, RefusedConnectionLeavesThreeTraces) {
  // A port that was just free: nothing listens there any more.
  int port;
  {
    // The port is read while the peer lives. The end of the block destroys the peer, so that the
    // dial below is refused at once instead of being served.
    ScriptedSmtpPeer gone(identity_, Options(AcceptingResponder()));
    port = gone.port();
  }

  CapturedOutput output;
  SendMailAlarm(Settings(port), "s", "b");
  output.Finish();

  const std::string error =
      "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  EXPECT_THAT(output.ConsoleLines(),
              ElementsAre("Dialing Error: " + error,
                          "Create smpt client error: " + error));
  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件", "ERROR 发送邮件失败：" + error));
}

// A delivery counts as done only when QUIT has been answered properly. An error reply and a
// dropped connection at that point are both logged as failures, even though the message was
// already handed over.
TEST_F(SmtpFaultsTest, FailureAtQuitIsAFailedDelivery) {
  const struct {
    std::string quit_reply, error;
  } cases[] = {
      {"451 4.3.0 try again later", "451 4.3.0 try again later"},
      {kClose, "connection closed by the server"},
  };
  for (const auto& c : cases) {
    ScriptedSmtpPeer peer(identity_, Options(Except("QUIT", c.quit_reply)));

    CapturedOutput output;
    SendMailAlarm(Settings(peer.port()), "s", "<p>b</p>");
    output.Finish();

    EXPECT_THAT(
        output.LogEntries(),
        ElementsAre("INFO 开始发送邮件", "ERROR 发送邮件失败：" + c.error));
    EXPECT_EQ(output.err(), "");
    // The server had the whole message before QUIT.
    EXPECT_EQ(peer.lines(), kFullConversation);
    // The first CRLF pair ends the last header and makes the empty line before the body. The final
    // CRLF is there although the body passed in has none.
    EXPECT_THAT(peer.data(), HasSubstr("\r\n\r\n<p>b</p>\r\n"));
  }
}

// Each row refuses one step and counts the lines the server has seen by then. For RCPT these are
// EHLO, AUTH, MAIL and RCPT, so 4: neither DATA nor QUIT follows a refusal. The "." row answers
// the end of the message, which is not recorded as a line, so its count is 5, the same as for
// DATA.
TEST_F(SmtpFaultsTest, FailuresAfterAuthAreReportedByTheErrorEntryOnly) {
  const struct {
    std::string command, reply;
    size_t lines_sent;
  } cases[] = {
      {"MAIL", "451 4.3.0 sender rejected for now", 3},
      {"RCPT", "550 5.1.1 no such user", 4},
      {"DATA", "554 5.5.1 no valid recipients", 5},
      {".", "552 5.3.4 message too big", 5},
  };
  for (const auto& c : cases) {
    ScriptedSmtpPeer peer(identity_, Options(Except(c.command, c.reply)));

    CapturedOutput output;
    SendMailAlarm(Settings(peer.port()), "s", "b");
    output.Finish();

    EXPECT_THAT(
        output.LogEntries(),
        ElementsAre("INFO 开始发送邮件", "ERROR 发送邮件失败：" + c.reply))
        << c.command;
    EXPECT_EQ(output.err(), "") << c.command;
    // The first lines_sent entries of the full conversation. The cast is there because iterator
    // arithmetic takes a signed offset.
    const std::vector<std::string> want(
        kFullConversation.begin(),
        kFullConversation.begin() + static_cast<long>(c.lines_sent));
    EXPECT_EQ(peer.lines(), want) << c.command;
  }
}

// The parameters depend on the server's offer alone, as the message is the same plain ASCII in
// each row. "smtputf8" shows that case is ignored, "SIZE 1000" that an extension may add nothing,
// and the last row that BODY comes first whatever the order of the offer. No row offers AUTH, so
// the mail goes out without it even though a password is set.
TEST_F(SmtpFaultsTest, MailParametersFollowTheOfferedExtensions) {
  const struct {
    std::vector<std::string> extensions;
    std::string mail;
  } cases[] = {
      {{}, "MAIL FROM:<alarm@example.com>"},
      {{"8BITMIME"}, "MAIL FROM:<alarm@example.com> BODY=8BITMIME"},
      {{"SIZE 1000", "smtputf8"}, "MAIL FROM:<alarm@example.com> SMTPUTF8"},
      {{"SMTPUTF8", "8BITMIME"},
       "MAIL FROM:<alarm@example.com> BODY=8BITMIME SMTPUTF8"},
  };
  for (const auto& c : cases) {
    ScriptedSmtpPeer peer(identity_, Options(AcceptingResponder(c.extensions)));

    CapturedOutput output;
    SendMailAlarm(Settings(peer.port()), "s", "b");
    output.Finish();

    EXPECT_THAT(output.LogEntries(),
                ElementsAre("INFO 开始发送邮件", "INFO 发送邮件成功"));
    EXPECT_THAT(peer.lines(), ElementsAre("EHLO localhost", c.mail,
                                          HasSubstr("RCPT"), "DATA", "QUIT"));
  }
}

TEST_F(SmtpFaultsTest, RefusedEhloFallsBackToHelo) {
  // The base responder would offer AUTH PLAIN, but only in its answer to EHLO, which is replaced
  // here.
  ScriptedSmtpPeer peer(identity_,
                        Options(Except("EHLO", "502 5.5.2 EHLO not known")));

  CapturedOutput output;
  SendMailAlarm(Settings(peer.port()), "s", "b");
  output.Finish();

  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件", "INFO 发送邮件成功"));
  // HELO offers no extensions: no AUTH, no MAIL parameters.
  EXPECT_THAT(peer.lines(),
              ElementsAre("EHLO localhost", "HELO localhost",
                          "MAIL FROM:<alarm@example.com>",
                          "RCPT TO:<ops@example.com>", "DATA", "QUIT"));
}

TEST_F(SmtpFaultsTest, RefusedHeloFailsTheDeliveryWithoutSendingMail) {
  // Both greetings are refused, with different texts, so the log entry shows which one is
  // reported: the reply to HELO, the last one received.
  ScriptedSmtpPeer peer(identity_, Options([](const std::string& line) {
                          if (line.rfind("EHLO", 0) == 0) {
                            return std::string("502 5.5.2 EHLO not known");
                          }
                          return std::string("501 5.5.4 go away");
                        }));

  CapturedOutput output;
  SendMailAlarm(Settings(peer.port()), "s", "b");
  output.Finish();

  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件",
                          "ERROR 发送邮件失败：501 5.5.4 go away"));
  EXPECT_EQ(output.err(), "");
  EXPECT_THAT(peer.lines(), ElementsAre("EHLO localhost", "HELO localhost"));
}

TEST_F(SmtpFaultsTest, AuthRefusalQuotingTheCredentialsIsRedacted) {
  ScriptedSmtpPeer peer(identity_, Options([](const std::string& line) {
                          if (line.rfind("AUTH", 0) == 0) {
                            // A reply of two lines: "535-" announces that another follows, "535 "
                            // marks the last. The first echoes the encoded credentials and the
                            // second the plain password, so both forms have to be redacted.
                            return "535-5.7.8 refused: " + line +
                                   "\r\n535 5.7.8 password " + kPassword;
                          }
                          // EHLO has to be answered with AUTH PLAIN on offer, or the client would
                          // skip AUTH and never get the refusal.
                          return AcceptingResponder({"AUTH PLAIN"})(line);
                        }));

  CapturedOutput output;
  SendMailAlarm(Settings(peer.port()), "s", "b");
  output.Finish();

  const std::string error =
      "535 5.7.8 refused: AUTH PLAIN [redacted]\n5.7.8 password [redacted]";
  // The two reply lines are joined by a line break with the code kept once, in front, and still
  // count as a single console line.
  EXPECT_THAT(output.ConsoleLines(), ElementsAre("Error during AUTH " + error));
  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件", "ERROR 发送邮件失败：" + error));
  for (const std::string* text : {&output.out(), &output.err()}) {
    EXPECT_THAT(*text, Not(HasSubstr(kPassword)));
    // "AUTH PLAIN " is 11 characters long, so the rest of that entry is the encoded credentials
    // alone.
    EXPECT_THAT(*text, Not(HasSubstr(kFullConversation[1].substr(11))));
  }
}

TEST_F(SmtpFaultsTest, AuthChallengeIsCancelled) {
  // 334 asks the client for more data. PLAIN has already sent everything with the command, so the
  // client answers "*", which cancels the exchange in SMTP, and then stops without sending mail.
  ScriptedSmtpPeer peer(identity_, Options(Except("AUTH", "334 ")));

  CapturedOutput output;
  SendMailAlarm(Settings(peer.port()), "s", "b");
  output.Finish();

  EXPECT_THAT(output.ConsoleLines(),
              ElementsAre("Error during AUTH unexpected server challenge"));
  EXPECT_THAT(peer.lines(),
              ElementsAre("EHLO localhost", StartsWith("AUTH PLAIN "), "*"));
}

TEST_F(SmtpFaultsTest, CredentialsBoundToAnotherHostAreNotSent) {
  ScriptedSmtpPeer peer(identity_, Options(AcceptingResponder({"AUTH PLAIN"})));
  // The last field is the host the credentials are meant for. It is compared with the host dialled
  // after EHLO and before AUTH, so the password does not leave the client. SendMailUsingTLS is
  // called directly because it takes server and credentials separately.
  const PlainAuth auth{"", "alarm@example.com", kPassword, "smtp.example.com"};

  CapturedOutput output;
  const absl::Status sent = SendMailUsingTLS(
      Server(peer), auth, "alarm@example.com", {"ops@example.com"}, "m");
  output.Finish();

  EXPECT_EQ(sent.message(),
            "credentials are for host \"smtp.example.com\", not \"127.0.0.1\"");
  EXPECT_THAT(output.ConsoleLines(),
              ElementsAre("Error during AUTH " + std::string(sent.message())));
  EXPECT_THAT(peer.lines(), ElementsAre("EHLO localhost"));
}

// std::nullopt skips AUTH even though the server offers it. Each recipient gets a RCPT of its own,
// in the order given, ahead of a single DATA.
TEST_F(SmtpFaultsTest, WithoutAuthenticationNoAuthIsSent) {
  ScriptedSmtpPeer peer(identity_, Options(AcceptingResponder({"AUTH PLAIN"})));

  const absl::Status sent =
      SendMailUsingTLS(Server(peer), std::nullopt, "alarm@example.com",
                       {"a@example.com", "b@example.com"}, "m");

  EXPECT_TRUE(sent.ok()) << sent;
  EXPECT_THAT(peer.lines(),
              ElementsAre("EHLO localhost", "MAIL FROM:<alarm@example.com>",
                          "RCPT TO:<a@example.com>", "RCPT TO:<b@example.com>",
                          "DATA", "QUIT"));
}

TEST_F(SmtpFaultsTest, LineBreakInAnAddressIsRefusedBeforeSending) {
  ScriptedSmtpPeer peer(identity_, Options(AcceptingResponder()));

  const absl::Status sent =
      SendMailUsingTLS(Server(peer), std::nullopt, "alarm@example.com",
                       {"ops@example.com>\r\nRCPT TO:<other@example.com"}, "m");

  EXPECT_THAT(std::string(sent.message()),
              StartsWith("a line must not contain CR or LF"));
  EXPECT_THAT(peer.lines(),
              ElementsAre("EHLO localhost", "MAIL FROM:<alarm@example.com>"));
}

TEST_F(SmtpFaultsTest, MessageIsDotStuffedOnTheWire) {
  ScriptedSmtpPeer peer(identity_, Options(AcceptingResponder()));

  const absl::Status sent =
      SendMailUsingTLS(Server(peer), std::nullopt, "alarm@example.com",
                       {"ops@example.com"}, "a\n.\n.b\r\nc");

  EXPECT_TRUE(sent.ok()) << sent;
  // The lone LF after "a" becomes CRLF, "." becomes "..", ".b" becomes "..b", the existing CRLF is
  // not doubled, and "c" gains the CRLF it lacked. Without the extra dot the second line would end
  // the message early. data() shows the text as sent, with the added dots.
  EXPECT_EQ(peer.data(), "a\r\n..\r\n..b\r\nc\r\n");
}

TEST_F(SmtpFaultsTest, CertificateForAnotherNameFailsVerification) {
  testing::IssueOptions other;
  other.common_name = "other.test";
  other.dns_names = {"other.test"};
  // Issued by the CA the client trusts, so the name is the only thing wrong with the certificate.
  // The error speaks of an IP address because the peer is dialled by one.
  ScriptedSmtpPeer peer(ca_.ca().Issue(other), Options(AcceptingResponder()));

  CapturedOutput output;
  const absl::Status sent = SendMailUsingTLS(
      Server(peer), std::nullopt, "a@example.com", {"b@example.com"}, "m");
  output.Finish();

  const std::string error = "TLS handshake with " + peer.address() +
                            ": certificate verify failed: IP address mismatch";
  EXPECT_EQ(sent.message(), error);
  EXPECT_THAT(output.ConsoleLines(),
              ElementsAre("Dialing Error: " + error,
                          "Create smpt client error: " + error));
  // Verification fails before any SMTP is spoken, so neither commands nor mail reach a server that
  // has not proved its name.
  EXPECT_THAT(peer.lines(), IsEmpty());
}

// Both dials have to succeed against the same certificate, which must therefore cover "localhost"
// as well as 127.0.0.1.
TEST_F(SmtpFaultsTest, ServerNameIsSentForANameAndCheckedAgainstIt) {
  ScriptedSmtpPeer peer(identity_, Options(AcceptingResponder()));

  absl::StatusOr<std::unique_ptr<SmtpClient>> by_name =
      Dial({"localhost", peer.port()});
  ASSERT_TRUE(by_name.ok()) << by_name.status();
  EXPECT_EQ(peer.server_name(), "localhost");
  // Ends the first connection before the same peer is dialled again. server_name() then tells of
  // the second one.
  by_name->reset();

  absl::StatusOr<std::unique_ptr<SmtpClient>> by_address = Dial(Server(peer));
  ASSERT_TRUE(by_address.ok()) << by_address.status();
  EXPECT_EQ(peer.server_name(), "");  // no SNI for an IP address
}

TEST_F(SmtpFaultsTest, ServerOfferingOnlyRsaKeyExchangeIsReached) {
  PeerOptions options = Options(AcceptingResponder());
  // In this TLS 1.2 suite the client encrypts the key material to the server's RSA key, so the
  // peer needs an RSA certificate. The version is capped because TLS 1.3 has its own suites, which
  // would be negotiated instead.
  options.cipher_list = "AES128-GCM-SHA256";
  options.max_version = TLS1_2_VERSION;
  ScriptedSmtpPeer peer(ca_.LoopbackServer(testing::KeyKind::kRsa2048),
                        options);

  const absl::Status sent = SendMailUsingTLS(
      Server(peer), std::nullopt, "a@example.com", {"b@example.com"}, "m");

  EXPECT_TRUE(sent.ok()) << sent;
}

TEST_F(SmtpFaultsTest, MalformedAddressesFailToDial) {
  // The errors name the server as "host:port" (MailServerAddress). A server
  // without a port, or with an empty one, cannot be written as a pair: those
  // rows are ports out of range.
  const struct {
    std::string host;
    // As wide as the configured values can be, so that a port out of range arrives unchanged.
    // 65536 is the first value past the valid range and would turn into 0 if cut to 16 bits;
    // INT64_MIN has no positive counterpart, which matters when it is printed.
    int64_t port;
    std::string error;
  } cases[] = {
      {"127.0.0.1", 100000, "address \"127.0.0.1:100000\": invalid port"},
      {"", 465, "address \":465\": missing host"},
      {"[]", 465, "address \"[]:465\": missing host"},
      {"127.0.0.1", INT64_MIN,
       "address \"127.0.0.1:-9223372036854775808\": invalid port"},
      {"127.0.0.1", -1, "address \"127.0.0.1:-1\": invalid port"},
      {"127.0.0.1", 65536, "address \"127.0.0.1:65536\": invalid port"},
  };
  for (const auto& c : cases) {
    CapturedOutput output;
    const absl::StatusOr<std::unique_ptr<SmtpClient>> client =
        Dial({c.host, c.port});
    output.Finish();
    EXPECT_EQ(client.status().message(), c.error);
    // One line only: Dial is called directly here, and "Create smpt client error" appears when the
    // failure passes through SendMailUsingTLS or SendMailAlarm.
    EXPECT_THAT(output.ConsoleLines(),
                ElementsAre("Dialing Error: " + c.error));
  }
}

}  // namespace
}  // namespace monitor
