// Which road a batch takes, planned and carried out, with a recording mail
// sender and no server client. Reports reaching a real server are in the
// integration tests.
#include "notify/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "log_capture.h"
#include "settings_of.h"

namespace monitor {
namespace {

using ::monitor::testing::SettingsOf;

using ::monitor::testing::LogEntry;
using ::monitor::testing::LoggedBy;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The defaulted comparison covers all three fields, so ElementsAre checks sender, subject and body
// of each mail together with their order.
struct Mail {
  std::string from, subject, body;
  bool operator==(const Mail&) const = default;
};

// Each test edits monitor_, builds a batch from it and passes that to Dispatch, then looks at
// mails_ and the returned log. DispatchBatch and PlanDispatch are given no configuration of their
// own: the push settings travel inside the batch. Changes to monitor_ therefore have to be made
// before Batch is called, as a batch already built keeps the settings it started with.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    monitor_.Push.Enabled = true;
    monitor_.Push.Email.From = "agent@example.com";
    monitor_.Push.Email.AlarmSubject = "告警";
    monitor_.Push.Email.RestoreSubject = "恢复";
    monitor_.Push.Email.AlarmCertSubject = "证书告警";
    // The recorder captures the fixture itself, which owns both delivery_ and mails_, so the
    // pointer stays valid as long as the function does. Nothing else in delivery_ is set, which
    // leaves the server road without a client.
    delivery_.send_mail = [this](const MonitorPushEmailConfig& email,
                                 const std::string& subject,
                                 const std::string& body) {
      mails_.push_back({email.From, subject, body});
    };
  }

  // Alarm checks are named a0, a1 and so on, which makes their order visible in the text. Restore
  // checks are left at their defaults, and with no restore template set each adds just "<br>".
  PassBatch Batch(int alarms, int restores) {
    PassBatch batch = StartPassBatch(SettingsOf(monitor_), SystemClock());
    for (int i = 0; i < alarms; ++i) {
      MonitorChecksConfig check;
      check.Name = absl::StrCat("a", i);
      AddAlarmNotice(batch, check);
    }
    for (int i = 0; i < restores; ++i) AddRestoreNotice(batch, {});
    return batch;
  }

  // Returns only what was logged during the dispatch. Mails pile up in mails_ over all calls
  // within one test.
  std::vector<LogEntry> Dispatch(const PassBatch& batch, PassKind kind) {
    return LoggedBy([&] { DispatchBatch(batch, kind, delivery_); });
  }

  MonitorConfig monitor_;
  Delivery delivery_;
  std::vector<Mail> mails_;
};

TEST_F(DispatchTest, EmailSendsTheAlarmMailThenTheRestoreMail) {
  monitor_.Push.Type = "email";
  monitor_.Push.Email.AlarmContent = "{name}";
  EXPECT_THAT(Dispatch(Batch(2, 1), PassKind::kHttp), IsEmpty());
  EXPECT_THAT(mails_,
              ElementsAre(Mail{"agent@example.com", "告警", "a0<br>a1<br>"},
                          Mail{"agent@example.com", "恢复", "<br>"}));
}

// With no alarms the alarm text is "" and its mail is skipped, but one restore notice gives
// "<br>", which is enough to be sent. The second batch has no notices at all, so two dispatches
// leave a single mail.
TEST_F(DispatchTest, EmailSkipsAnEmptyText) {
  monitor_.Push.Type = "email";
  Dispatch(Batch(0, 1), PassKind::kHttp);
  Dispatch(Batch(0, 0), PassKind::kHttp);
  EXPECT_THAT(mails_, ElementsAre(Mail{"agent@example.com", "恢复", "<br>"}));
}

// The notice sits in the ordinary alarm text; it is the pass kind that selects the certificate
// subject. No certificate template is set, so the finding's text does not show up in the body.
TEST_F(DispatchTest, CertificatePassMailsUnderItsOwnSubject) {
  monitor_.Push.Type = "email";
  PassBatch batch = StartPassBatch(SettingsOf(monitor_), SystemClock());
  AddCertAlarmNotice(batch, {}, absl::UnixEpoch(), "证书已过期");
  Dispatch(batch, PassKind::kCert);
  EXPECT_THAT(mails_,
              ElementsAre(Mail{"agent@example.com", "证书告警", "<br>"}));
}

// Sending nothing is silent too: neither a disabled push nor an unknown type leaves a log entry.
TEST_F(DispatchTest, NothingWhenDisabledOrTheTypeIsNotExact) {
  struct Case {
    bool enabled;
    std::string type;
  } cases[] = {{false, "email"}, {false, "server"}, {true, "Email"},
               {true, "SERVER"}, {true, "email "},  {true, ""},
               {true, "sms"}};
  for (const Case& c : cases) {
    monitor_.Push.Enabled = c.enabled;
    monitor_.Push.Type = c.type;
    EXPECT_THAT(Dispatch(Batch(1, 1), PassKind::kHttp), IsEmpty()) << c.type;
    EXPECT_THAT(Dispatch(Batch(1, 0), PassKind::kCert), IsEmpty()) << c.type;
  }
  EXPECT_THAT(mails_, IsEmpty());
}

// An HTTP pass with both kinds of notice makes two reports, so the same error is logged twice. If
// the first failure ended the dispatch, there would be one entry. The certificate pass makes one
// report and logs one error.
TEST_F(DispatchTest, WithoutAClientEachReportFailsAndTheNextIsStillTried) {
  monitor_.Push.Type = "server";
  const std::string error =
      "rpc error: code = Unavailable desc = no channel to the monitoring "
      "server";
  EXPECT_THAT(Dispatch(Batch(1, 1), PassKind::kHttp),
              ElementsAre(LogEntry("ERROR", error), LogEntry("ERROR", error)));
  EXPECT_THAT(Dispatch(Batch(1, 0), PassKind::kCert),
              ElementsAre(LogEntry("ERROR", error)));
  EXPECT_THAT(mails_, IsEmpty());
}

// The plan says what dispatch does, road by road, and why nothing goes out.
TEST_F(DispatchTest, PlanNamesTheRoadOfEachKindOfNotice) {
  using Road = PlannedDelivery::Road;
  monitor_.SysNo = "SYS-1";
  monitor_.Push.Email.AlarmContent = "{name} down";
  struct Case {
    bool enabled;
    std::string type;
    PassKind kind;
    // One road per planned delivery, alarms first and restores second, so index 1 in the loop
    // below always means the restore notices.
    std::vector<Road> roads;
    std::string why_not;
  } cases[] = {
      {true, "email", PassKind::kHttp, {Road::kMail, Road::kMail}, ""},
      {true, "server", PassKind::kHttp, {Road::kReport, Road::kReport}, ""},
      // A certificate pass has no restore notices to send.
      {true, "server", PassKind::kCert, {Road::kReport}, ""},
      {false,
       "server",
       PassKind::kHttp,
       {Road::kNone, Road::kNone},
       "push.enabled is false"},
      {true,
       "Server",
       PassKind::kHttp,
       {Road::kNone, Road::kNone},
       "push type \"Server\" sends nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + (c.enabled ? "" : " disabled"));
    monitor_.Push.Enabled = c.enabled;
    monitor_.Push.Type = c.type;
    // Every case gets two alarms and one restore. The certificate case still plans a single
    // delivery, since that pass leaves the restore part out.
    const std::vector<PlannedDelivery> plan = PlanDispatch(Batch(2, 1), c.kind);
    ASSERT_EQ(plan.size(), c.roads.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      const PlannedDelivery& d = plan[i];
      EXPECT_EQ(d.road, c.roads[i]);
      EXPECT_EQ(d.restore, i == 1);
      EXPECT_EQ(d.notices, i == 1 ? 1u : 2u);
      // Text and notice count are filled in even when the road is kNone, so a plan shows what
      // would have gone out next to the reason why it does not.
      EXPECT_EQ(d.text, i == 1 ? "<br>" : "a0 down<br>a1 down<br>");
      EXPECT_EQ(d.why_not, c.why_not);
      if (d.road == Road::kMail) {
        EXPECT_EQ(d.subject, i == 1 ? "恢复" : "告警");
      }
      if (d.road == Road::kReport) {
        EXPECT_EQ(d.report.sysno(), "SYS-1");
        // Status 1 marks an alarm report and 0 a restore report. Both carry their items in the
        // same alarmlist field, two for the alarms and one for the restore.
        EXPECT_EQ(d.report.status(), i == 1 ? 0 : 1);
        EXPECT_EQ(d.report.type(),
                  c.kind == PassKind::kHttp ? "statusCheck" : "certExpire");
        EXPECT_EQ(d.report.alarminfo(), d.text);
        EXPECT_EQ(d.report.alarmlist_size(), i == 1 ? 1 : 2);
      }
    }
  }
  // Nothing to plan for a pass without notices.
  EXPECT_THAT(PlanDispatch(Batch(0, 0), PassKind::kHttp), IsEmpty());
}

}  // namespace
}  // namespace monitor
