// Alarm mail against a real SMTP server (aiosmtpd) on loopback, speaking
// implicit TLS with a certificate from a CA the test trusts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "smtp_test_server.h"
#include "notify/mail.h"
#include "smtp/smtp.h"

namespace monitor {
namespace {

using testing::CapturedOutput;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::SmtpTestServer;
using testing::TrustedTestCa;
using ::testing::UnorderedElementsAreArray;

// ExpectNoSecret also searches for the ASCII start "pa55" on its own, so a new password needs the
// same change there. The non-ASCII middle makes the login checks cover bytes outside ASCII as
// well.
constexpr char kPassword[] = "pa55-密码-word";

// Sender, password and host are fixed here and repeated as literals in WithAuth and
// ExpectNoSecret, so they must change together. Only the port, known once a server runs, and the
// recipients vary.
MonitorPushEmailConfig Settings(int port, const std::string& to) {
  MonitorPushEmailConfig email;
  email.From = "alarm@example.com";
  email.FromName = "";
  email.Password = kPassword;
  email.Host = "127.0.0.1";
  email.Port = port;
  // Several recipients go into this one string, separated by commas; the split happens during
  // sending.
  email.To = to;
  return email;
}

// Builds the expected text with the production functions. Comparing against it shows that
// transport changed nothing, but not that the layout is right, so tests also look for literal
// header lines.
std::string Message(const MonitorPushEmailConfig& email,
                    const std::string& subject, const std::string& body) {
  return BuildMailMessage(MailDisplayName(email.FromName, email.From),
                          email.From, email.To, subject, body);
}

// The password, as text and inside the PLAIN response, appears nowhere.
void ExpectNoSecret(const CapturedOutput& output) {
  // PLAIN sends the identity, login and password as base64, so a search for the readable password
  // would miss a logged AUTH command. The fields must equal those that Settings leads to, or this
  // would search for a string that is never sent.
  const std::string plain =
      PlainInitialResponse({"", "alarm@example.com", kPassword, "127.0.0.1"});
  for (const std::string* text : {&output.out(), &output.err()}) {
    EXPECT_THAT(*text, Not(HasSubstr(kPassword)));
    // Finds output in which the password was cut short or its non-ASCII bytes were escaped, which
    // the full comparison above would miss.
    EXPECT_THAT(*text, Not(HasSubstr("pa55")));
    EXPECT_THAT(*text, Not(HasSubstr(plain)));
  }
}

// Each test starts a server, points Settings at its port, sends inside a CapturedOutput, and
// finishes the capture before checking it. SendMailAlarm hands the tests no result, so they judge
// a delivery from two sides: the log and console text, and the commands and mails the server
// recorded. The observer test at the end calls SendMailUsingTLS instead and does get a status.
class MailDeliveryTest : public ::testing::Test {
 protected:
  // As a fixture member the CA exists before a test body starts its server, and it outlives that
  // server.
  TrustedTestCa ca_;
  // Static because it runs while the fixture is still being built, to initialize with_auth_.
  static SmtpTestServer::Options WithAuth() {
    SmtpTestServer::Options options;
    // Login and password must match what Settings puts into From and Password; the wrong-password
    // test differs here on purpose to get a refusal.
    options.credentials = std::make_pair("alarm@example.com", kPassword);
    return options;
  }
  // Shared and constant: a test that needs a refused recipient copies it and changes the copy.
  const SmtpTestServer::Options with_auth_ = WithAuth();
};

TEST_F(MailDeliveryTest, AuthOfferedCredentialsCheckedAndMailArrivesIntact) {
  // The server has to come before Settings, which needs its port.
  SmtpTestServer server(ca_.LoopbackServer(), with_auth_);
  const MonitorPushEmailConfig email =
      Settings(server.port(), "ops@example.com");
  const std::string subject = "【告警】站点不可达";
  const std::string body = "<p>站点 a 不可达</p><br>";

  CapturedOutput output;
  SendMailAlarm(email, subject, body);
  output.Finish();

  // ElementsAre compares the whole list, so an extra log entry fails the test just as a missing
  // one does.
  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件", "INFO 发送邮件成功"));
  EXPECT_EQ(output.err(), "");
  ExpectNoSecret(output);

  const testing::Received got = server.Read();
  // The full list fixes the order of the dialogue. A single EHLO is enough because TLS is up
  // before the first command, so there is no STARTTLS and no second greeting. The message holds
  // raw UTF-8, which the two MAIL parameters declare.
  EXPECT_THAT(got.commands,
              ElementsAre("EHLO localhost",
                          "AUTH PLAIN " +
                              PlainInitialResponse({"", "alarm@example.com",
                                                    kPassword, "127.0.0.1"}),
                          "MAIL FROM:<alarm@example.com> BODY=8BITMIME "
                          "SMTPUTF8",
                          "RCPT TO:<ops@example.com>", "DATA", "QUIT"));
  // ASSERT rather than EXPECT, because the next lines index the first element.
  ASSERT_EQ(got.auths.size(), 1u);
  EXPECT_EQ(got.auths[0].login, "alarm@example.com");
  EXPECT_TRUE(got.auths[0].accepted);
  ASSERT_EQ(got.mails.size(), 1u);
  const testing::ReceivedMail& mail = got.mails[0];
  EXPECT_TRUE(mail.authenticated);
  EXPECT_EQ(mail.from, "alarm@example.com");
  EXPECT_THAT(mail.recipients, ElementsAre("ops@example.com"));
  // Raw UTF-8 in the Subject field, no encoded words; the message ends a
  // line before the end marker.
  EXPECT_EQ(mail.content, Message(email, subject, body) + "\r\n");
  EXPECT_THAT(mail.content, HasSubstr("\r\nSubject: 【告警】站点不可达\r\n"));
  EXPECT_THAT(mail.content, HasSubstr("From: alarm<alarm@example.com>\r\n"));
}

TEST_F(MailDeliveryTest, WithoutAuthOfferedTheMailGoesUnauthenticated) {
  // Empty options hold no credentials, so the server does not offer AUTH. Settings still carries a
  // password, and the agent must go on without using it.
  SmtpTestServer server(ca_.LoopbackServer(), {});
  const MonitorPushEmailConfig email =
      Settings(server.port(), "ops@example.com");

  CapturedOutput output;
  SendMailAlarm(email, "subject", "body");
  output.Finish();

  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件", "INFO 发送邮件成功"));
  const testing::Received got = server.Read();
  // MAIL follows EHLO directly, with no AUTH attempt in between.
  EXPECT_THAT(got.commands,
              ElementsAre("EHLO localhost",
                          "MAIL FROM:<alarm@example.com> BODY=8BITMIME "
                          "SMTPUTF8",
                          "RCPT TO:<ops@example.com>", "DATA", "QUIT"));
  ASSERT_EQ(got.mails.size(), 1u);
  EXPECT_FALSE(got.mails[0].authenticated);
}

TEST_F(MailDeliveryTest, RecipientsInOrderWithTheBlankAfterTheCommaKept) {
  SmtpTestServer server(ca_.LoopbackServer(), with_auth_);
  MonitorPushEmailConfig email =
      Settings(server.port(), "a@example.com, b@example.com");
  email.FromName = "监控中心";

  CapturedOutput output;
  SendMailAlarm(email, "s", "b");
  output.Finish();

  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件", "INFO 发送邮件成功"));
  const testing::Received got = server.Read();
  EXPECT_THAT(got.commands,
              ElementsAre(HasSubstr("EHLO"), HasSubstr("AUTH"),
                          HasSubstr("MAIL"), "RCPT TO:<a@example.com>",
                          "RCPT TO:< b@example.com>", "DATA", "QUIT"));
  ASSERT_EQ(got.mails.size(), 1u);
  // The To field takes the configured string whole rather than joining the split parts again.
  EXPECT_THAT(got.mails[0].content,
              HasSubstr("\r\nTo: a@example.com, b@example.com\r\n"));
  // A name that is set replaces the one taken from the address.
  EXPECT_THAT(got.mails[0].content,
              HasSubstr("From: 监控中心<alarm@example.com>\r\n"));
}

TEST_F(MailDeliveryTest, BareLineFeedsAndLeadingDotsArriveIntact) {
  SmtpTestServer server(ca_.LoopbackServer(), with_auth_);
  const MonitorPushEmailConfig email =
      Settings(server.port(), "ops@example.com");
  // A line holding only "." would end the message early if not doubled.
  const std::string body = "<p>one</p>\n.\n.hidden\n..two\r\nlast";

  CapturedOutput output;
  SendMailAlarm(email, "s", body);
  output.Finish();

  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件", "INFO 发送邮件成功"));
  const testing::Received got = server.Read();
  ASSERT_EQ(got.mails.size(), 1u);
  // Each bare "\n" arrives as "\r\n", while the existing "\r\n" after "..two" is not doubled. Dots
  // are doubled for the wire and undone by the server: ".hidden" travels as "..hidden" and arrives
  // as ".hidden". The last "\r\n" closes the unfinished line "last". Building the message with an
  // empty body gives just the header part to put before this text.
  EXPECT_EQ(got.mails[0].content,
            Message(email, "s", "") +
                "<p>one</p>\r\n.\r\n.hidden\r\n..two\r\nlast\r\n");
}

TEST_F(MailDeliveryTest, RefusedRecipientStopsTheDeliveryBeforeData) {
  SmtpTestServer::Options options = with_auth_;
  // The server refuses a recipient that contains this text, here the second of three.
  options.refuse = "nobody";
  SmtpTestServer server(ca_.LoopbackServer(), options);
  const MonitorPushEmailConfig email =
      Settings(server.port(), "a@example.com,nobody@example.com,c@example.com");

  CapturedOutput output;
  SendMailAlarm(email, "s", "b");
  output.Finish();

  // The server's reply, code included, goes into the log entry unchanged.
  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件",
                          "ERROR 发送邮件失败：550 5.1.1 "
                          "<nobody@example.com>: recipient refused"));
  EXPECT_EQ(output.err(), "");
  const testing::Received got = server.Read();
  // The first recipient was accepted, yet gets no mail: one refusal ends the delivery for all. The
  // third is never offered, and after the refusal the agent sends neither DATA nor QUIT.
  EXPECT_THAT(
      got.commands,
      ElementsAre(HasSubstr("EHLO"), HasSubstr("AUTH"), HasSubstr("MAIL"),
                  "RCPT TO:<a@example.com>", "RCPT TO:<nobody@example.com>"));
  EXPECT_THAT(got.mails, IsEmpty());
}

TEST_F(MailDeliveryTest, EmptyRecipientIsSentAndItsRefusalLogged) {
  SmtpTestServer server(ca_.LoopbackServer(), with_auth_);
  const MonitorPushEmailConfig email =
      Settings(server.port(), "a@example.com,");

  CapturedOutput output;
  SendMailAlarm(email, "s", "b");
  output.Finish();

  // This refusal is the server's own syntax check of "<>"; no refuse option is set in this test.
  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件",
                          "ERROR 发送邮件失败：501 5.1.3 Bad recipient "
                          "address syntax"));
  const testing::Received got = server.Read();
  EXPECT_THAT(
      got.commands,
      ElementsAre(HasSubstr("EHLO"), HasSubstr("AUTH"), HasSubstr("MAIL"),
                  "RCPT TO:<a@example.com>", "RCPT TO:<>"));
  EXPECT_THAT(got.mails, IsEmpty());
}

TEST_F(MailDeliveryTest, WrongPasswordLeavesTheAuthTraceAndNoSecret) {
  SmtpTestServer::Options options;
  // The server expects another password than the one Settings supplies, so the login fails while
  // the name is right.
  options.credentials = std::make_pair("alarm@example.com", "other");
  SmtpTestServer server(ca_.LoopbackServer(), options);
  const MonitorPushEmailConfig email =
      Settings(server.port(), "ops@example.com");

  CapturedOutput output;
  SendMailAlarm(email, "s", "b");
  output.Finish();

  const std::string error = "535 5.7.8 Authentication credentials invalid";
  // A failed login leaves a console line besides the log entry, both carrying the same server
  // reply.
  EXPECT_THAT(output.ConsoleLines(), ElementsAre("Error during AUTH " + error));
  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件", "ERROR 发送邮件失败：" + error));
  ExpectNoSecret(output);
  const testing::Received got = server.Read();
  // The conversation stops at the refused AUTH: no MAIL, no second attempt and no QUIT.
  EXPECT_THAT(got.commands, ElementsAre(HasSubstr("EHLO"), HasSubstr("AUTH")));
  ASSERT_EQ(got.auths.size(), 1u);
  EXPECT_FALSE(got.auths[0].accepted);
}

TEST_F(MailDeliveryTest, UntrustedCertificateLeavesThreeTraces) {
  // This CA is not the one the fixture trusts. The certificate is issued with the loopback
  // options, so the issuer is what makes the handshake fail.
  const testing::TestCa rogue("rogue CA");
  SmtpTestServer server(rogue.Issue(testing::LoopbackServerOptions()),
                        with_auth_);
  const MonitorPushEmailConfig email =
      Settings(server.port(), "ops@example.com");

  CapturedOutput output;
  SendMailAlarm(email, "s", "b");
  output.Finish();

  // The text includes the port, which differs between runs, so it is put together here.
  const std::string error =
      "TLS handshake with 127.0.0.1:" + std::to_string(server.port()) +
      ": certificate verify failed: unable to get local issuer certificate";
  // The same error text shows up three times: in these two console lines and in the log entry
  // below.
  EXPECT_THAT(output.ConsoleLines(),
              ElementsAre("Dialing Error: " + error,
                          "Create smpt client error: " + error));
  EXPECT_THAT(output.LogEntries(),
              ElementsAre("INFO 开始发送邮件", "ERROR 发送邮件失败：" + error));
  // The handshake fails before SMTP begins, so not even EHLO, let alone the password, reaches the
  // server.
  EXPECT_THAT(server.Read().commands, IsEmpty());
}

TEST_F(MailDeliveryTest, MailsSentAtOnceEachUseTheirOwnConnection) {
  SmtpTestServer server(ca_.LoopbackServer(), with_auth_);
  const MonitorPushEmailConfig email =
      Settings(server.port(), "ops@example.com");
  constexpr int kMails = 4;

  CapturedOutput output;
  std::vector<std::thread> senders;
  for (int i = 0; i < kMails; ++i) {
    // `email` can be captured by reference because the threads are joined before it goes out of
    // scope; `i` must be copied, as the loop changes it while threads run.
    senders.emplace_back([&email, i] {
      SendMailAlarm(email, "mail " + std::to_string(i), "body");
    });
  }
  // Joining comes before Finish so that the capture holds the entries of all senders.
  for (std::thread& t : senders) t.join();
  output.Finish();

  std::vector<std::string> want_log;
  for (int i = 0; i < kMails; ++i) {
    want_log.push_back("INFO 开始发送邮件");
    want_log.push_back("INFO 发送邮件成功");
  }
  // The threads interleave freely, so only the number of start and success entries is fixed, four
  // of each.
  EXPECT_THAT(output.LogEntries(), UnorderedElementsAreArray(want_log));
  const testing::Received got = server.Read();
  ASSERT_EQ(got.mails.size(), static_cast<size_t>(kMails));
  std::vector<std::string> subjects, want_subjects;
  std::vector<int> conns;
  for (int i = 0; i < kMails; ++i) {
    const std::string& content = got.mails[i].content;
    const size_t start = content.find("Subject: ");
    // The second find begins at the field itself, so line ends of earlier fields do not count. The
    // result stops before the "\r", for example "Subject: mail 2".
    subjects.push_back(
        content.substr(start, content.find('\r', start) - start));
    want_subjects.push_back("Subject: mail " + std::to_string(i));
    conns.push_back(got.mails[i].conn);
    EXPECT_TRUE(got.mails[i].authenticated);
  }
  EXPECT_THAT(subjects, UnorderedElementsAreArray(want_subjects));
  // Connections are numbered from 1, so four mails over four connections give 1 to 4 in some
  // order. A reused connection would repeat a number. The list has to grow with kMails.
  EXPECT_THAT(conns, UnorderedElementsAreArray({1, 2, 3, 4}));
}

// Records the steps of a conversation as "step ok" or "step error", and
// ends it after `end_after` when that step succeeds.
class StepRecorder final : public SmtpObserver {
 public:
  // Without a value the conversation runs to its natural end.
  explicit StepRecorder(std::optional<SmtpStep> end_after)
      : end_after_(end_after) {}

  // Called after each step with its outcome; returning true lets the conversation go on, false
  // asks for it to end. After a failed step the answer is true, yet the agent still stops, as the
  // refused-recipient case shows.
  bool Told(SmtpStep step, const absl::Status& outcome,
            SmtpClient* session) override {
    // Indexed by the numeric value of SmtpStep, so the names must keep the enum's order, and a new
    // step needs a name here or the index runs past the end.
    static constexpr const char* kNames[] = {"dial", "hello", "auth", "mail",
                                             "rcpt", "data",  "quit"};
    steps.push_back(absl::StrCat(kNames[static_cast<int>(step)],
                                 outcome.ok() ? " ok" : " error"));
    if (step == SmtpStep::kHello && outcome.ok()) {
      // Asked only after a successful hello, since the server lists its extensions in the EHLO
      // reply.
      auth_offered = session->Extension("AUTH");
    }
    // An empty optional equals no step, so without `end_after` this is always true. When the end
    // was asked for after kAuth, the closing quit step differs from it and returns true.
    return !(outcome.ok() && end_after_ == step);
  }

  std::vector<std::string> steps;
  bool auth_offered = false;

 private:
  const std::optional<SmtpStep> end_after_;
};

// An observer sees the agent's conversation unchanged, and may end it after
// a step, with QUIT; a refusal still ends it at once.
TEST_F(MailDeliveryTest, AnObserverSeesEveryStepAndMayEndTheConversation) {
  // `steps` is what the observer is told and `verbs` is what the server received. They differ by
  // "dial", which has no command, and a refused RCPT appears in both.
  const struct Case {
    const char* name;
    std::optional<SmtpStep> end_after;
    // Empty means that no recipient is refused; the expected status below is derived from this.
    std::string refuse;
    std::vector<std::string> steps;
    std::vector<std::string> verbs;
    bool delivered;
  } cases[] = {
      {"to the end",
       std::nullopt,
       "",
       {"dial ok", "hello ok", "auth ok", "mail ok", "rcpt ok", "rcpt ok",
        "data ok", "quit ok"},
       {"EHLO", "AUTH", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"},
       true},
      {"ended after AUTH",
       SmtpStep::kAuth,
       "",
       {"dial ok", "hello ok", "auth ok", "quit ok"},
       {"EHLO", "AUTH", "QUIT"},
       false},
      {"ended after the greeting exchange",
       SmtpStep::kHello,
       "",
       {"dial ok", "hello ok", "quit ok"},
       {"EHLO", "QUIT"},
       false},
      {"a refused recipient",
       std::nullopt,
       "b@",
       {"dial ok", "hello ok", "auth ok", "mail ok", "rcpt ok", "rcpt error"},
       {"EHLO", "AUTH", "MAIL", "RCPT", "RCPT"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpTestServer::Options options = with_auth_;
    options.refuse = c.refuse;
    // A new server for each case keeps the recorded commands and mails of the cases apart.
    SmtpTestServer server(ca_.LoopbackServer(), options);
    const MonitorPushEmailConfig email =
        Settings(server.port(), "a@example.com,b@example.com");
    StepRecorder recorder(c.end_after);
    // Called directly instead of through SendMailAlarm, to pass in the observer and to get the
    // status back.
    const absl::Status sent =
        SendMailUsingTLS(MailServer{email.Host, email.Port},
                         PlainAuth{"", email.From, email.Password, email.Host},
                         email.From, SplitRecipients(email.To),
                         Message(email, "s", "b"), SmtpLimits{}, &recorder);
    // Ending early on the observer's request counts as success although nothing was delivered;
    // only the refusal gives an error.
    EXPECT_EQ(sent.ok(), c.refuse.empty());
    EXPECT_THAT(recorder.steps, ElementsAreArray(c.steps));
    // Holds in each case, because all of them get past the greeting and the server has credentials
    // set.
    EXPECT_TRUE(recorder.auth_offered);
    const testing::Received got = server.Read();
    std::vector<std::string> verbs;
    for (const std::string& command : got.commands) {
      // For a command without a blank, such as "DATA", find returns npos and substr keeps the
      // whole word.
      verbs.push_back(command.substr(0, command.find(' ')));
    }
    EXPECT_THAT(verbs, ElementsAreArray(c.verbs));
    EXPECT_EQ(got.mails.size(), c.delivered ? 1u : 0u);
  }
}

}  // namespace
}  // namespace monitor
