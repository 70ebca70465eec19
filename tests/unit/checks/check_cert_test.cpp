// The certificate pass with a scripted check, and the finding over a chain.
#include "checks/check_cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time_format.h"
#include "log_capture.h"

namespace monitor {
namespace {

using ::monitor::testing::LogEntry;
using ::monitor::testing::LoggedBy;
using ::testing::ElementsAre;

const absl::Time kNow = absl::FromUnixSeconds(1'800'000'000);
const absl::Duration kWeek = absl::Hours(24 * 7);

TEST(FindExpiryTest, FirstNonCaFindingInOrder) {
  const absl::Time soon = kNow + absl::Hours(24);
  const absl::Time later = kNow + absl::Hours(24 * 30);
  const absl::Time past = kNow - absl::Seconds(1);
  struct Case {
    const char* what;
    std::vector<PresentedCert> chain;
    std::string error;  // empty: no finding
    absl::Time expire;
  } cases[] = {
      {"empty chain", {}, "", ZeroTime()},
      {"sound", {{false, later}}, "", ZeroTime()},
      {"expired", {{false, past}}, "证书已过期", past},
      {"expires now", {{false, kNow}}, "证书已过期", kNow},
      {"at the horizon", {{false, kNow + kWeek}}, "", ZeroTime()},
      {"before the horizon",
       {{false, kNow + kWeek - absl::Seconds(1)}},
       "证书即将过期",
       kNow + kWeek - absl::Seconds(1)},
      {"expired CA skipped", {{false, later}, {true, past}}, "", ZeroTime()},
      {"second leaf", {{false, later}, {false, soon}}, "证书即将过期", soon},
      {"first finding wins",
       {{false, soon}, {false, past}},
       "证书即将过期",
       soon},
  };
  for (const Case& c : cases) {
    const CertExpiryResult r = FindExpiry(c.chain, kWeek, [] { return kNow; });
    EXPECT_EQ(std::string(r.error.message()), c.error) << c.what;
    EXPECT_EQ(r.expire_time, c.expire) << c.what;
  }
}

TEST(FindExpiryTest, NowIsReadAfreshForEachCertificate) {
  // The clock moves past the second certificate's expiry while the first
  // is looked at.
  absl::Time now = kNow;
  const std::vector<PresentedCert> chain = {
      {false, kNow + absl::Hours(24 * 30)}, {false, kNow + absl::Seconds(5)}};
  int reads = 0;
  const CertExpiryResult r = FindExpiry(chain, absl::ZeroDuration(), [&] {
    ++reads;
    return reads > 2 ? now + absl::Seconds(10) : now;
  });
  EXPECT_EQ(r.error.message(), "证书已过期");
}

MonitorChecksConfig Check(std::string name, std::string type) {
  MonitorChecksConfig c;
  c.Name = name;
  c.No = "N-" + name;
  c.Type = std::move(type);
  c.Uri = "https://" + name + ".test/";
  return c;
}

TEST(CheckCertPassTest, ChecksOnlyCertTypeInOrderAndNoticesEveryFinding) {
  Config config;
  config.Monitor.Push.Type = "server";
  config.Monitor.Push.Email.AlarmCertContent =
      "{name}|{expireTime}|{alarmInfo}";
  config.Monitor.Checks = {Check("a", "cert"), Check("b", "http"),
                           Check("c", ""),     Check("d", "Cert"),
                           Check("e", "cert"), Check("f", "cert")};
  const absl::Time expiry = absl::FromUnixSeconds(1'700'000'000);
  std::vector<std::string> checked;
  const CertCheck check = [&](const std::string& uri) -> CertExpiryResult {
    checked.push_back(uri);
    if (uri == "https://a.test/") {
      return {expiry, absl::FailedPreconditionError("证书已过期")};
    }
    if (uri == "https://f.test/") {
      return {ZeroTime(), absl::UnavailableError("Couldn't connect to server")};
    }
    return {ZeroTime(), absl::OkStatus()};
  };
  for (int pass = 0; pass < 2; ++pass) {  // no state between passes
    checked.clear();
    PassBatch batch;
    const std::vector<LogEntry> log =
        LoggedBy([&] { batch = RunCheckCertPass(config, check); });
    EXPECT_THAT(checked, ElementsAre("https://a.test/", "https://e.test/",
                                     "https://f.test/"));
    EXPECT_THAT(
        log, ElementsAre(
                 LogEntry("INFO", "开始验证[a]：https://a.test/"),
                 LogEntry("ERROR", "验证失败[a]：证书已过期"),
                 LogEntry("INFO", "验证结束[a]：https://a.test/"),
                 LogEntry("INFO", "开始验证[e]：https://e.test/"),
                 LogEntry("INFO", "验证结束[e]：https://e.test/"),
                 LogEntry("INFO", "开始验证[f]：https://f.test/"),
                 LogEntry("ERROR", "验证失败[f]：Couldn't connect to server"),
                 LogEntry("INFO", "验证结束[f]：https://f.test/")));
    EXPECT_EQ(batch.alarmText,
              "a|2023-11-14T22:13:20Z|证书已过期<br>"
              "f|0001-01-01T00:00:00Z|Couldn't connect to server<br>");
    ASSERT_EQ(batch.alarmItems.size(), 2u);
    EXPECT_EQ(batch.alarmItems[1].businessno(), "N-f");
    EXPECT_TRUE(batch.restoreText.empty());
  }
}

}  // namespace
}  // namespace monitor
