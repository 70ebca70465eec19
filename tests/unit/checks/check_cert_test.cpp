// The certificate pass with a scripted check, and the finding over a chain.
#include "checks/check_cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time_format.h"
#include "check_entry.h"
#include "log_capture.h"
#include "manual_clock.h"

namespace monitor {
namespace {

using ::monitor::testing::Check;
using ::monitor::testing::LogEntry;
using ::monitor::testing::LoggedBy;
using ::monitor::testing::ManualClock;
using ::testing::ElementsAre;

const absl::Time kNow = absl::FromUnixSeconds(1'800'000'000);
// The warning horizon handed to FindExpiry: a certificate that expires less than this far ahead
// counts as expiring soon.
const absl::Duration kWeek = absl::Hours(24 * 7);

// Both limits are tested at their edge. An expiry equal to now is already expired, while one
// exactly a week ahead is not yet soon; one second less is. CA certificates are passed over even
// when expired, and the first finding in chain order decides, so a leaf expiring soon hides an
// expired one behind it.
TEST(FindExpiryTest, FirstNonCaFindingInOrder) {
  const absl::Time soon = kNow + absl::Hours(24);
  const absl::Time later = kNow + absl::Hours(24 * 30);
  const absl::Time past = kNow - absl::Seconds(1);
  constexpr CertFinding kNone = CertFinding::kNone;
  constexpr CertFinding kExpired = CertFinding::kExpired;
  constexpr CertFinding kSoon = CertFinding::kExpiringSoon;
  struct Case {
    const char* what;
    std::vector<PresentedCert> chain;
    CertFinding finding;
    std::string text;  // as notices give it
    absl::Time expire;
  } cases[] = {
      {"empty chain", {}, kNone, "", ZeroTime()},
      {"sound", {{false, later}}, kNone, "", ZeroTime()},
      {"expired", {{false, past}}, kExpired, "证书已过期", past},
      {"expires now", {{false, kNow}}, kExpired, "证书已过期", kNow},
      {"at the horizon", {{false, kNow + kWeek}}, kNone, "", ZeroTime()},
      {"before the horizon",
       {{false, kNow + kWeek - absl::Seconds(1)}},
       kSoon,
       "证书即将过期",
       kNow + kWeek - absl::Seconds(1)},
      {"expired CA skipped",
       {{false, later}, {true, past}},
       kNone,
       "",
       ZeroTime()},
      {"second leaf",
       {{false, later}, {false, soon}},
       kSoon,
       "证书即将过期",
       soon},
      {"first finding wins",
       {{false, soon}, {false, past}},
       kSoon,
       "证书即将过期",
       soon},
  };
  // One clock serves all the cases, since nothing here advances it and now stays at kNow.
  ManualClock clock(kNow);
  for (const Case& c : cases) {
    const CertExpiryResult r = FindExpiry(c.chain, kWeek, clock);
    EXPECT_EQ(r.finding, c.finding) << c.what;
    EXPECT_EQ(FindingText(r), c.text) << c.what;
    EXPECT_EQ(r.expire_time, c.expire) << c.what;
  }
}

TEST(FindExpiryTest, NowIsReadAfreshForEachCertificate) {
  // The clock moves past the second certificate's expiry while the first
  // is looked at.
  // A clock that jumps ten seconds after its second reading.
  class JumpingClock : public ManualClock {
   public:
    using ManualClock::ManualClock;
    absl::Time Now() override {
      const absl::Time now = ManualClock::Now();
      // The time is taken before the jump, so readings one and two both give the starting time and
      // the third is the first to show ten seconds more.
      if (++reads_ == 2) Advance(absl::Seconds(10));
      return now;
    }

   private:
    int reads_ = 0;
  };
  const std::vector<PresentedCert> chain = {
      {false, kNow + absl::Hours(24 * 30)}, {false, kNow + absl::Seconds(5)}};
  JumpingClock clock(kNow);
  // With a zero horizon nothing can be merely expiring soon. The second certificate ends at kNow +
  // 5 s, so a time read once at the start would give no finding, while a reading after the jump,
  // at kNow + 10 s, makes it expired.
  const CertExpiryResult r = FindExpiry(chain, absl::ZeroDuration(), clock);
  EXPECT_EQ(r.finding, CertFinding::kExpired);
}

TEST(FindingTextTest, EveryFindingReadsAsNoticesGiveIt) {
  struct Case {
    CertFinding finding;
    std::string detail;
    std::string text;
  } cases[] = {
      {CertFinding::kNone, "", ""},
      {CertFinding::kExpired, "", "证书已过期"},
      {CertFinding::kExpiringSoon, "", "证书即将过期"},
      {CertFinding::kNoTls, "http://a.test/",
       "未使用TLS，没有证书可检查：http://a.test/"},
      {CertFinding::kUnreadable, "", "无法读取服务器证书"},
      {CertFinding::kFetchFailed, "Couldn't connect to server",
       "Couldn't connect to server"},
  };
  // Only finding and detail are set, as the text depends on nothing else here. A fetch failure
  // reads as its detail alone, and a missing TLS appends the address to a fixed sentence.
  for (const Case& c : cases) {
    CertExpiryResult r;
    r.finding = c.finding;
    r.detail = c.detail;
    EXPECT_EQ(FindingText(r), c.text);
  }
}

// The type must match "cert" exactly: "http", the empty type and the capitalised "Cert" are all
// left out, which leaves a, e and f in configuration order. Of these, a and f yield findings and e
// is sound.
TEST(CheckCertPassTest, ChecksOnlyCertTypeInOrderAndNoticesEveryFinding) {
  Config config;
  config.Monitor.Push.Enabled = true;
  config.Monitor.Push.Type = "server";
  config.Monitor.Push.Email.AlarmCertContent =
      "{name}|{expireTime}|{alarmInfo}";
  config.Monitor.Checks = {
      Check("a", {.type = "cert", .uri = "https://a.test/"}),
      Check("b", {.type = "http", .uri = "https://b.test/"}),
      Check("c", {.type = "", .uri = "https://c.test/"}),
      Check("d", {.type = "Cert", .uri = "https://d.test/"}),
      Check("e", {.type = "cert", .uri = "https://e.test/"}),
      Check("f", {.type = "cert", .uri = "https://f.test/"})};
  const absl::Time expiry = absl::FromUnixSeconds(1'700'000'000);
  std::vector<std::string> checked;
  // Stands in for the network and records the order of calls. The result for e stays at its
  // defaults, and f gets no expire_time, which is why its notice later shows the year 1.
  const CertCheck check = [&](const std::string& uri) -> CertExpiryResult {
    checked.push_back(uri);
    CertExpiryResult r;
    if (uri == "https://a.test/") {
      r.finding = CertFinding::kExpired;
      r.expire_time = expiry;
    }
    if (uri == "https://f.test/") {
      r.finding = CertFinding::kFetchFailed;
      r.detail = "Couldn't connect to server";
    }
    return r;
  };
  const Settings settings = ResolveSettings(config, "");
  ManualClock clock;
  for (int pass = 0; pass < 2; ++pass) {  // no state between passes
    // Emptied so that the order check below sees the calls of this pass alone.
    checked.clear();
    CertPassResult result;
    const std::vector<LogEntry> log =
        LoggedBy([&] { result = RunCheckCertPass(settings, check, clock); });
    const PassBatch& batch = result.batch;
    // Must be fatal, because the lines below index the outcomes. A sound check has an outcome too,
    // hence 3 and not 2.
    ASSERT_EQ(result.outcomes.size(), 3u);
    EXPECT_EQ(result.outcomes[0].check.Name, "a");
    EXPECT_EQ(result.outcomes[0].result.finding, CertFinding::kExpired);
    EXPECT_EQ(result.outcomes[1].result.finding, CertFinding::kNone);
    EXPECT_EQ(result.outcomes[2].result.finding, CertFinding::kFetchFailed);
    EXPECT_THAT(checked, ElementsAre("https://a.test/", "https://e.test/",
                                     "https://f.test/"));
    // An ERROR line stands between the start and end lines of a and f. For e the two lines follow
    // each other directly, as nothing was found.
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
    // The template is filled once per finding and each entry ends in <br>, with e absent. The
    // second pass must produce the same text again, so an earlier alarm does not silence a later
    // one.
    EXPECT_EQ(batch.alarmText,
              "a|2023-11-14T22:13:20Z|证书已过期<br>"
              "f|0001-01-01T00:00:00Z|Couldn't connect to server<br>");
    ASSERT_EQ(batch.alarmItems.size(), 2u);
    // Items follow the findings rather than the checks: index 1 is f, although f is the third
    // check made.
    EXPECT_EQ(batch.alarmItems[1].businessno(), "N-f");
    EXPECT_TRUE(batch.restoreText.empty());
  }
}

}  // namespace
}  // namespace monitor
