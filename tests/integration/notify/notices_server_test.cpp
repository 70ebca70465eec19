// Notices end to end with the server road: real check passes against
// loopback HTTP(S) endpoints, the agent's mutual-TLS link, and a real gRPC
// server recording the alarm reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "api/service.pb.h"
#include "check_endpoints.h"
#include "check_entry.h"
#include "checks/check_cert.h"
#include "checks/check_http.h"
#include "checks/http_probe.h"
#include "config/config.h"
#include "config/settings.h"
#include "link/channel.h"
#include "link/client.h"
#include "loopback_server.h"
#include "recording_server.h"
#include "server_link_fixture.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace monitor {
namespace {

using ::monitor::link::testing::RecordingServer;
using ::monitor::link::testing::ServerLinkFixture;
using ::monitor::testing::IssuedPem;
using ::monitor::testing::IssueOptions;
using ::monitor::testing::LoopbackServer;
using ::monitor::testing::LoopbackServerOptions;
using ::monitor::testing::TempDir;
using ::testing::ElementsAre;

// gRPC names a method by its path: package and service, then the method. Reports compares each
// recorded request with it.
constexpr char kAlarmMethod[] = "/service.MonitorService/AddAlarmInfoMonitor";

// A plain copy of the fields under test; the defaulted comparison lets ElementsAre match whole
// items.
struct Item {
  std::string no, name, uri;
  bool operator==(const Item&) const = default;
};

std::vector<Item> Items(const service::AlarmInfoMonitor& report) {
  std::vector<Item> items;
  for (const auto& i : report.alarmlist()) {
    items.push_back({i.businessno(), i.businessname(), i.uri()});
  }
  return items;
}

// A pass run by CheckHttpNow or CheckCertNow delivers through delivery_ and link_ to the recording
// server, and Reports turns the recorded bytes back into messages. Tests set the checks first, run
// passes, then read all reports since the start. tables_ carries alarms from one HTTP pass to the
// next.
class NoticesServerTest : public ServerLinkFixture {
 protected:
  NoticesServerTest() : ServerLinkFixture("notices test CA") {}

  void SetUp() override {
    // A fatal failure in a called function returns from that function only. Without this wrapper,
    // SetUp would go on and use a server that may not have started.
    ASSERT_NO_FATAL_FAILURE(ServerLinkFixture::SetUp());

    config_.Monitor.SysNo = "SYS-N";
    config_.Monitor.Push.Type = "server";
    config_.Monitor.Push.Enabled = true;
    config_.Monitor.Push.ServerAddr = server_->address();
    // The templates under Email also word the reports on the server road.
    config_.Monitor.Push.Email.AlarmContent = "{name} 异常";
    config_.Monitor.Push.Email.RestoreContent = "{name} 恢复";
    config_.Monitor.Push.Email.AlarmCertContent = "{name}：{alarmInfo}";
    // Opened once, with the settings as they are at this point. Later changes to config_ reach the
    // passes, which resolve their own settings, but not this link.
    link_ = link::OpenServerLink(ResolveSettings(config_, base_.path()));
    ASSERT_NE(link_, nullptr);
    // A plain pointer: link_ keeps ownership and, being declared before delivery_, is destroyed
    // after it.
    delivery_.client = link_.get();
  }

  // Kept apart from running a pass, so that passes on several threads only read config_.
  void SetChecks(std::vector<MonitorChecksConfig> checks) {
    config_.Monitor.Checks = std::move(checks);
  }

  // One scheduled HTTP pass, or certificate pass, on the settings as they
  // are now, delivering through the link.
  void CheckHttpNow() {
    // A local copy for each call, so overlapping passes do not share resolved settings.
    const Settings settings = ResolveSettings(config_, base_.path());
    CheckHttp(
        HttpCheckContext{settings, tables_, probe_, SystemClock(), delivery_});
  }
  void CheckCertNow() {
    const Settings settings = ResolveSettings(config_, base_.path());
    checkCert(CertCheckContext{settings, fetch_, SystemClock(), delivery_});
  }

  // Also checks each request's method and peer name, so a stray call fails whichever test reads
  // the reports. These are EXPECTs because an ASSERT cannot be used in a function that returns a
  // value.
  std::vector<service::AlarmInfoMonitor> Reports() const {
    std::vector<service::AlarmInfoMonitor> out;
    for (const RecordingServer::Request& r : server_->Requests()) {
      EXPECT_EQ(r.method, kAlarmMethod);
      EXPECT_EQ(r.peer_name, "monitor-client");
      service::AlarmInfoMonitor m;
      EXPECT_TRUE(m.ParseFromString(r.bytes));
      out.push_back(m);
    }
    return out;
  }

  testing::CheckEndpoints endpoints_;
  Config config_;
  std::unique_ptr<link::MonitorServiceClient> link_;
  Delivery delivery_;
  HttpAlarmTables tables_;
  const HttpProbe probe_ = &Get;
  const CertFetch fetch_ = [](const std::string& uri, absl::Duration warning,
                              Clock& clock) {
    return CheckCertExpiry(uri, warning, clock);
  };
};

TEST_F(NoticesServerTest, ThreeFailuresInOnePassMakeOneReportInOrder) {
  SetChecks({endpoints_.Check("c1", "down"), endpoints_.Check("ok", "up"),
             endpoints_.Check("c2", "down"), endpoints_.Check("c3", "down")});
  CheckHttpNow();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].sysno(), "SYS-N");
  // Status 1 marks an alarm; a restore report carries 0.
  EXPECT_EQ(reports[0].status(), 1);
  EXPECT_EQ(reports[0].type(), "statusCheck");
  EXPECT_EQ(reports[0].alarminfo(), "c1 异常<br>c2 异常<br>c3 异常<br>");
  // The items keep the order of the checks and match the text above one to one; the healthy "ok"
  // is in neither.
  EXPECT_THAT(Items(reports[0]),
              ElementsAre(Item{"N-c1", "c1", endpoints_.Url("down")},
                          Item{"N-c2", "c2", endpoints_.Url("down")},
                          Item{"N-c3", "c3", endpoints_.Url("down")}));
}

TEST_F(NoticesServerTest, AlarmReportComesBeforeRestoreReport) {
  SetChecks(
      {endpoints_.Check("flap", "flap"), endpoints_.Check("down", "down")});
  CheckHttpNow();  // both alarm
  endpoints_.FlapUp();
  // "down" is no longer in the list, so the second pass reports nothing about it, neither alarm
  // nor restore.
  SetChecks(
      {endpoints_.Check("flap", "flap"), endpoints_.Check("late", "down")});
  CheckHttpNow();  // "late" alarms, "flap" is restored
  const auto reports = Reports();
  // One report from the first pass, then the alarm and the restore from the second.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].alarminfo(), "flap 异常<br>down 异常<br>");
  EXPECT_EQ(reports[1].status(), 1);
  EXPECT_EQ(reports[1].alarminfo(), "late 异常<br>");
  EXPECT_EQ(reports[2].status(), 0);
  EXPECT_EQ(reports[2].type(), "statusCheck");
  EXPECT_EQ(reports[2].alarminfo(), "flap 恢复<br>");
  EXPECT_THAT(Items(reports[2]),
              ElementsAre(Item{"N-flap", "flap", endpoints_.Url("flap")}));
}

TEST_F(NoticesServerTest, OtherTypesAndDisabledSendNothingButStateAdvances) {
  struct Case {
    std::string type;
    bool enabled;
  } cases[] = {
      {"SERVER", true}, {"Server", true}, {"email", true}, {"server", false}};
  for (const Case& c : cases) {
    // Without clearing both tables, the entries left by the previous case would satisfy the checks
    // below.
    tables_.alarmRaisedAt.Clear();
    tables_.restorePending.Clear();
    config_.Monitor.Push.Type = c.type;
    config_.Monitor.Push.Enabled = c.enabled;
    SetChecks({endpoints_.Check("x", "down")});
    CheckHttpNow();
    // Both tables gain the entry although nothing is sent. The key "N-x" belongs to the check
    // named "x".
    EXPECT_TRUE(tables_.alarmRaisedAt.Contains("N-x")) << c.type;
    EXPECT_TRUE(tables_.restorePending.Contains("N-x")) << c.type;
  }
  // Each pass delivers before it returns: nothing was sent.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(NoticesServerTest, OverlappingCertificatePassesBothReport) {
  TempDir tls_dir;
  IssueOptions expired = LoopbackServerOptions();
  // With 86400 seconds to a day, the certificate was valid from ten days ago until yesterday: a
  // proper period that has already ended.
  expired.not_before = absl::ToUnixSeconds(absl::Now()) - 10 * 86400;
  expired.not_after = absl::ToUnixSeconds(absl::Now()) - 86400;
  const IssuedPem cert = ca_.Issue(expired);
  // The TLS server loads its certificate and key from files, so both are written out first.
  const std::string cert_file = tls_dir.Write("c.pem", cert.cert_pem);
  const std::string key_file = tls_dir.Write("k.pem", cert.key_pem);
  auto https =
      std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  https->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  LoopbackServer site(std::move(https), true);

  const MonitorChecksConfig check =
      testing::Check("site", {.type = "cert", .uri = site.Url("/")});
  // The second check is not of type "cert"; the certificate pass skips it, and the items below
  // name only "site".
  SetChecks({check, endpoints_.Check("http-only", "down")});
  // Both threads share config_, fetch_ and the link. SetChecks has finished before they start, so
  // config_ is only read while they run.
  std::thread a([this] { CheckCertNow(); }), b([this] { CheckCertNow(); });
  a.join();
  b.join();

  const auto reports = Reports();
  // Both passes report the same finding. Unlike the HTTP pass, a certificate pass is given no
  // alarm tables, so nothing holds back a repeat.
  ASSERT_EQ(reports.size(), 2u);
  // The two reports must be equal in every checked field, so it does not matter which pass arrived
  // first.
  for (const auto& report : reports) {
    EXPECT_EQ(report.status(), 1);
    EXPECT_EQ(report.type(), "certExpire");
    EXPECT_EQ(report.alarminfo(), "site：证书已过期<br>");
    EXPECT_THAT(Items(report),
                ElementsAre(Item{"N-site", "site", site.Url("/")}));
  }
}

}  // namespace
}  // namespace monitor
