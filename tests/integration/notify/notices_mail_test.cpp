// Notices end to end by mail: real check passes against loopback endpoints,
// dispatch through SendMailAlarm, and a real SMTP server over implicit TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "check_endpoints.h"
#include "check_entry.h"
#include "checks/check_cert.h"
#include "checks/check_http.h"
#include "checks/http_probe.h"
#include "config/config.h"
#include "config/settings.h"
#include "loopback_server.h"
#include "smtp_test_server.h"
#include "notify/mail.h"

namespace monitor {
namespace {

using ::monitor::testing::CapturedOutput;
using ::monitor::testing::IssuedPem;
using ::monitor::testing::IssueOptions;
using ::monitor::testing::LoopbackServer;
using ::monitor::testing::LoopbackServerOptions;
using ::monitor::testing::ReceivedMail;
using ::monitor::testing::SmtpTestServer;
using ::monitor::testing::TempDir;
using ::monitor::testing::TrustedTestCa;
using ::testing::HasSubstr;

// The subject and body of a received message.
std::string Subject(const ReceivedMail& mail) {
  // Returns the text between "Subject: " (9 characters) and the line end, or an empty string when
  // there is no such field.
  const size_t at = mail.content.find("Subject: ");
  if (at == std::string::npos) return "";
  const size_t end = mail.content.find("\r\n", at);
  return mail.content.substr(at + 9, end - at - 9);
}
// The line end that ends the data before its final "." is not the body's.
std::string Body(const ReceivedMail& mail) {
  // The first empty line ends the header part; later ones belong to the body and stay. The 4 skips
  // the two line ends themselves.
  const size_t at = mail.content.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  std::string body = mail.content.substr(at + 4);
  // Removes one line end at most, so a body that itself ends in "\r\n" keeps its own.
  if (absl::EndsWith(body, "\r\n")) body.resize(body.size() - 2);
  return body;
}

// Run resolves the settings, makes one pass, and the pass calls delivery_, which sends through
// SendMailAlarm to smtp_. The tests then read the mails back with Subject and Body. tables_ lives
// as long as the fixture, so a second Run in a test sees the alarms raised by the first.
class NoticesMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Monitor.Push.Type = "email";
    config_.Monitor.Push.Enabled = true;
    MonitorPushEmailConfig& email = config_.Monitor.Push.Email;
    email.From = "agent@example.com";
    email.Host = "127.0.0.1";
    // Members are built before SetUp runs, so the server already has its port.
    email.Port = smtp_.port();
    email.To = "ops@example.com";
    email.AlarmSubject = "服务告警";
    email.RestoreSubject = "服务恢复";
    email.AlarmCertSubject = "证书告警";
    // "{name}" is replaced by the check's name, and "{alarmInfo}" below by the finding: check "c1"
    // gives "c1 无法访问".
    email.AlarmContent = "{name} 无法访问";
    email.RestoreContent = "{name} 已恢复";
    email.AlarmCertContent = "{name}：{alarmInfo}";
  }

  // Runs one pass of `kind` with `checks`, delivering by mail, and returns
  // the agent's log entries.
  std::vector<std::string> Run(PassKind kind,
                               std::vector<MonitorChecksConfig> checks) {
    config_.Monitor.Checks = std::move(checks);
    // Resolved anew for each pass, so changes a test makes to config_ between or before passes
    // take effect.
    const Settings settings = ResolveSettings(config_, "");
    CapturedOutput output;
    if (kind == PassKind::kHttp) {
      CheckHttp(HttpCheckContext{settings, tables_, probe_, SystemClock(),
                                 delivery_});
    } else {
      checkCert(CertCheckContext{settings, fetch_, SystemClock(), delivery_});
    }
    output.Finish();
    return output.LogEntries();
  }

  TrustedTestCa trusted_;
  // Declared after trusted_ because its initializer needs that CA. With empty options the server
  // offers no AUTH, which suits the settings above, where no password is set.
  SmtpTestServer smtp_{trusted_.LoopbackServer(), {}};
  testing::CheckEndpoints endpoints_;
  Config config_;
  HttpAlarmTables tables_;
  const HttpProbe probe_ = &Get;
  const CertFetch fetch_ = [](const std::string& uri, absl::Duration warning,
                              Clock& clock) {
    return CheckCertExpiry(uri, warning, clock);
  };
  // Only the mail road is filled in; no server client is set.
  const Delivery delivery_{.send_mail = [](const MonitorPushEmailConfig& email,
                                           const std::string& subject,
                                           const std::string& body) {
    SendMailAlarm(email, subject, body);
  }};
};

TEST_F(NoticesMailTest, ThreeFailuresInOnePassMakeOneMailInOrder) {
  const auto log =
      Run(PassKind::kHttp,
          {endpoints_.Check("c1", "down"), endpoints_.Check("ok", "up"),
           endpoints_.Check("c2", "down"), endpoints_.Check("c3", "down")});
  EXPECT_THAT(log, ::testing::Contains("INFO 发送邮件成功"));
  const auto mails = smtp_.Read().mails;
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Subject(mails[0]), "服务告警");
  // One mail covers the whole pass, with the failures in the order of the checks. Each entry ends
  // in "<br>", the last one too, and the healthy "ok" adds nothing.
  EXPECT_EQ(Body(mails[0]), "c1 无法访问<br>c2 无法访问<br>c3 无法访问<br>");
}

TEST_F(NoticesMailTest, AlarmMailComesBeforeRestoreMail) {
  Run(PassKind::kHttp, {endpoints_.Check("flap", "flap")});
  // From here on the endpoint answers as healthy, so the next pass finds an open alarm to restore.
  endpoints_.FlapUp();
  Run(PassKind::kHttp,
      {endpoints_.Check("flap", "flap"), endpoints_.Check("late", "down")});
  const auto mails = smtp_.Read().mails;
  // One mail from the first pass and two from the second. There "flap" is checked before "late",
  // yet its restore mail comes last: the order follows the kind of notice, not the list.
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(Body(mails[0]), "flap 无法访问<br>");
  EXPECT_EQ(Subject(mails[1]), "服务告警");
  EXPECT_EQ(Body(mails[1]), "late 无法访问<br>");
  EXPECT_EQ(Subject(mails[2]), "服务恢复");
  EXPECT_EQ(Body(mails[2]), "flap 已恢复<br>");
}

TEST_F(NoticesMailTest, CertificateFindingsMailUnderTheirSubject) {
  // Relies on nothing listening on port 9 of loopback, so that the connection fails.
  const MonitorChecksConfig unreachable =
      testing::Check("gone", {.type = "cert", .uri = "https://127.0.0.1:9/"});
  Run(PassKind::kCert, {unreachable, endpoints_.Check("http-only", "down")});
  const auto mails = smtp_.Read().mails;
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Subject(mails[0]), "证书告警");
  // Matches only the start of the finding, leaving open what follows the port number.
  EXPECT_THAT(Body(mails[0]),
              HasSubstr("gone：Failed to connect to 127.0.0.1 port 9"));
}

TEST_F(NoticesMailTest, OtherCapitalsSendNoMail) {
  // The type is compared with its case, so "Email" is not "email" and nothing is delivered.
  config_.Monitor.Push.Type = "Email";
  Run(PassKind::kHttp, {endpoints_.Check("x", "down")});
  // The alarm is recorded even though no mail goes out. The key is the check's number, "N-"
  // followed by its name.
  EXPECT_TRUE(tables_.alarmRaisedAt.Contains("N-x"));
  EXPECT_TRUE(smtp_.Read().mails.empty());
}

}  // namespace
}  // namespace monitor
