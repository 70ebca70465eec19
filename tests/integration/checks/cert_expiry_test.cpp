// The certificate expiry check against real HTTPS servers on loopback whose
// certificates the test makes, with the clock injected where an exact
// boundary matters.
#include "checks/cert_expiry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "base/time_format.h"
#include "config/settings.h"
#include "loopback_server.h"
#include "manual_clock.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace monitor {
namespace {

using ::monitor::testing::IssuedPem;
using ::monitor::testing::IssueOptions;
using ::monitor::testing::LoopbackServer;
using ::monitor::testing::LoopbackServerOptions;
using ::monitor::testing::ManualClock;
using ::monitor::testing::TempDir;
using ::monitor::testing::TestCa;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Seconds, so day counts add directly to the Unix times that bound a certificate.
constexpr long long kDay = 24 * 3600;
// The same span as 7 * kDay. The boundary test subtracts 7 * kDay from an expiry to land exactly
// on this horizon, so the two must stay equal.
const absl::Duration kWeek = absl::Hours(24 * 7);

// Whole seconds, the resolution of certificate dates. An expiry derived from it can therefore be
// compared for equality with the time the check reads back from the certificate.
long long NowSeconds() { return absl::ToUnixSeconds(absl::Now()); }

// A certificate for the loopback server valid until `not_after` (Unix
// seconds).
IssueOptions Until(long long not_after) {
  IssueOptions options = LoopbackServerOptions();
  // Starts far enough back that an expiry in the past still follows the start: a certificate that
  // expired yesterday was valid for 59 days.
  options.not_before = NowSeconds() - 60 * kDay;
  options.not_after = not_after;
  return options;
}

// Both servers of a Site get these routes. `plain_url` matters to /to-plain alone, and despite its
// name it may be an https address, which is how a test chains one Site to another.
void AddRoutes(httplib::Server& s, const std::string& plain_url) {
  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  // The pattern admits digits only, so std::stoi always has a number to parse.
  s.Get(R"(/status/(\d+))",
        [](const httplib::Request& req, httplib::Response& res) {
          res.status = std::stoi(req.matches[1]);
          res.set_content("status body", "text/plain");
        });
  // Redirects to itself, so a client never reaches a final response and has to stop at its own
  // redirect limit.
  s.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop");
  });
  s.Get("/to-root", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/");
  });
  s.Get("/to-plain",
        [plain_url](const httplib::Request&, httplib::Response& res) {
          // `plain_url` is captured by value because the handler runs long after AddRoutes has
          // returned.
          res.set_redirect(plain_url);
        });
}

// An HTTPS server presenting `chain` (the server's own certificate first,
// with its key) on loopback, and a plain HTTP server beside it.
class Site {
 public:
  // `chain` must not be empty, since its first entry supplies the key. An empty `redirect_target`
  // sends /to-plain to the plain server of this same Site.
  explicit Site(const std::vector<IssuedPem>& chain,
                const std::string& redirect_target = "") {
    std::string pem;
    // Keeps the order of `chain`: the first certificate in the file must match the key, and those
    // after it are presented as the rest of the chain.
    for (const IssuedPem& cert : chain) pem += cert.cert_pem;
    const std::string cert_file = dir_.Write("chain.pem", pem);
    const std::string key_file = dir_.Write("key.pem", chain.front().key_pem);
    // The plain server has to be running before the TLS routes are added, because its URL is the
    // default target of /to-plain.
    auto plain = std::make_unique<httplib::Server>();
    AddRoutes(*plain, "");
    plain_ = std::make_unique<LoopbackServer>(std::move(plain), false);
    auto tls = std::make_unique<httplib::SSLServer>(cert_file.c_str(),
                                                    key_file.c_str());
    AddRoutes(*tls,
              redirect_target.empty() ? plain_->Url("/") : redirect_target);
    tls_ = std::make_unique<LoopbackServer>(std::move(tls), true);
  }

  std::string Https(const std::string& path) const { return tls_->Url(path); }
  std::string Http(const std::string& path) const { return plain_->Url(path); }

 private:
  // Declared first so that it is destroyed last, after both servers have gone.
  TempDir dir_;
  std::unique_ptr<LoopbackServer> plain_;
  std::unique_ptr<LoopbackServer> tls_;
};

void ExpectNoFinding(const CertExpiryResult& r) {
  // Prints the finding's text on failure, which tells an unreachable server from an unexpected
  // expiry.
  EXPECT_EQ(r.finding, CertFinding::kNone) << FindingText(r);
  EXPECT_EQ(r.expire_time, ZeroTime());
}

void ExpectFinding(const CertExpiryResult& r, const std::string& text,
                   long long not_after) {
  EXPECT_EQ(FindingText(r), text);
  EXPECT_EQ(r.expire_time, absl::FromUnixSeconds(not_after));
}

class CertExpiryTest : public ::testing::Test {
 protected:
  // Each test gets a CA of its own. No test passes it to CheckCertExpiry, so the results must come
  // from the certificates' dates and not from a verified chain.
  TestCa ca_{"cert check test CA"};
};

TEST_F(CertExpiryTest, ExpiredSelfSignedCertificateIsFoundDespiteNoTrust) {
  const long long expired = NowSeconds() - kDay;
  IssueOptions options = Until(expired);
  options.self_signed = true;
  Site site({ca_.Issue(options)});
  ExpectFinding(CheckCertExpiry(site.Https("/"), kWeek, SystemClock()),
                "证书已过期", expired);
}

TEST_F(CertExpiryTest, BoundariesAtNowAndAtTheHorizon) {
  // By the real clock this certificate has three days left. The three results below differ only
  // through the injected clock.
  const long long not_after = NowSeconds() + 3 * kDay;
  Site site({ca_.Issue(Until(not_after))});
  // Not later than now: expired.
  ManualClock clock(absl::FromUnixSeconds(not_after));
  ExpectFinding(CheckCertExpiry(site.Https("/"), kWeek, clock), "证书已过期",
                not_after);
  // Exactly at now + the warning period: nothing yet.
  clock.Set(absl::FromUnixSeconds(not_after - 7 * kDay));
  ExpectNoFinding(CheckCertExpiry(site.Https("/"), kWeek, clock));
  // A second earlier than that horizon: expiring.
  clock.Set(absl::FromUnixSeconds(not_after - 7 * kDay + 1));
  // Here now + 7 days is not_after + 1 second, so the expiry falls inside the period. Together
  // with the case before, this pins the comparison as strict.
  ExpectFinding(CheckCertExpiry(site.Https("/"), kWeek, clock), "证书即将过期",
                not_after);
}

TEST_F(CertExpiryTest, WarningPeriodComesFromCertAlarmDay) {
  // The extra hour keeps the 20-day case clear of the boundary while the test runs: 20 days end an
  // hour before the expiry, 21 days end 23 hours after it.
  const long long not_after = NowSeconds() + 20 * kDay + 3600;
  Site site({ca_.Issue(Until(not_after))});
  struct Case {
    int64_t days;
    bool finding;
  } cases[] = {{30, true}, {21, true}, {20, false}, {0, false}, {-3, false}};
  for (const Case& c : cases) {
    Config config;
    // Goes through ResolveSettings, so the conversion from configured days to a period is tested
    // along with the check. Zero and negative days must not produce a warning for a certificate
    // that is still valid.
    config.Monitor.Push.CertAlarmDay = c.days;
    const CertExpiryResult r = CheckCertExpiry(
        site.Https("/"), ResolveSettings(config, "").cert_warning_period,
        SystemClock());
    if (c.finding) {
      ExpectFinding(r, "证书即将过期", not_after);
    } else {
      ExpectNoFinding(r);
    }
  }
}

TEST_F(CertExpiryTest, CaCertificatesInTheChainAreSkipped) {
  // Expired yesterday, so it would be reported if it were examined. Only its CA flag keeps it out
  // of the result.
  IssueOptions intermediate = Until(NowSeconds() - kDay);
  intermediate.common_name = "expired intermediate";
  intermediate.ca = true;
  Site site(
      {ca_.Issue(Until(NowSeconds() + 90 * kDay)), ca_.Issue(intermediate)});
  ExpectNoFinding(CheckCertExpiry(site.Https("/"), kWeek, SystemClock()));
}

TEST_F(CertExpiryTest, SecondNonCaCertificateIsLookedAtInOrder) {
  const long long second_expiry = NowSeconds() + 3 * kDay;
  // Not marked as a CA. The first certificate has 90 days left and gives no finding, so the check
  // must go on to this one, whose 3 days fall within the week.
  IssueOptions second = Until(second_expiry);
  second.common_name = "second";
  Site site({ca_.Issue(Until(NowSeconds() + 90 * kDay)), ca_.Issue(second)});
  ExpectFinding(CheckCertExpiry(site.Https("/"), kWeek, SystemClock()),
                "证书即将过期", second_expiry);
}

TEST_F(CertExpiryTest, StatusIsNotExamined) {
  Site site({ca_.Issue(Until(NowSeconds() + 90 * kDay))});
  // Error statuses must neither count as a failed fetch nor hide the certificate, so a sound one
  // gives no finding and, below, an expired one is still reported.
  for (const char* path : {"/status/404", "/status/500", "/"}) {
    ExpectNoFinding(CheckCertExpiry(site.Https(path), kWeek, SystemClock()));
  }
  const long long expired = NowSeconds() - kDay;
  Site bad({ca_.Issue(Until(expired))});
  ExpectFinding(CheckCertExpiry(bad.Https("/status/500"), kWeek, SystemClock()),
                "证书已过期", expired);
}

TEST_F(CertExpiryTest, CertificatesOfTheFinalResponseAfterRedirects) {
  const long long expired = NowSeconds() - kDay;
  Site expired_site({ca_.Issue(Until(expired))});
  // Within one server.
  ExpectFinding(
      CheckCertExpiry(expired_site.Https("/to-root"), kWeek, SystemClock()),
      "证书已过期", expired);
  // From a sound server to the expired one.
  Site sound({ca_.Issue(Until(NowSeconds() + 90 * kDay))},
             expired_site.Https("/"));
  ExpectFinding(CheckCertExpiry(sound.Https("/to-plain"), kWeek, SystemClock()),
                "证书已过期", expired);
  // And back: the final response's certificate is sound.
  Site back({ca_.Issue(Until(expired))}, sound.Https("/"));
  // The first hop presents an expired certificate, and /to-plain then leads to the root of
  // `sound`, which answers without a further redirect. A check that collected certificates from
  // every hop would report the first one.
  ExpectNoFinding(
      CheckCertExpiry(back.Https("/to-plain"), kWeek, SystemClock()));
}

TEST_F(CertExpiryTest, AResponseWithoutTlsIsAFindingOfItsOwn) {
  // Expired on purpose: if the certificate of the redirecting hop were used, the second address
  // would give the expiry text instead of kNoTls.
  Site site({ca_.Issue(Until(NowSeconds() - kDay))});
  for (const std::string& uri : {site.Http("/"), site.Https("/to-plain")}) {
    const CertExpiryResult r = CheckCertExpiry(uri, kWeek, SystemClock());
    EXPECT_EQ(r.finding, CertFinding::kNoTls) << uri;
    // Both addresses end at the same plain URL, and the text names that final URL rather than the
    // one requested.
    EXPECT_EQ(FindingText(r), "未使用TLS，没有证书可检查：" + site.Http("/"))
        << uri;
    EXPECT_EQ(r.expire_time, ZeroTime());
  }
}

TEST_F(CertExpiryTest, FailedFetchesGiveTheClientTextAndTheZeroTime) {
  Site site({ca_.Issue(Until(NowSeconds() + 90 * kDay))});
  const CertExpiryResult loop =
      CheckCertExpiry(site.Https("/loop"), kWeek, SystemClock());
  EXPECT_EQ(loop.finding, CertFinding::kFetchFailed);
  EXPECT_THAT(FindingText(loop), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(loop.expire_time, ZeroTime());

  // Relies on nothing listening on port 9 of the loopback address, so that the connection is
  // refused at once.
  const CertExpiryResult refused =
      CheckCertExpiry("https://127.0.0.1:9/", kWeek, SystemClock());
  EXPECT_EQ(refused.finding, CertFinding::kFetchFailed);
  // libcurl's detail alone, not its short text before it.
  EXPECT_THAT(FindingText(refused),
              StartsWith("Failed to connect to 127.0.0.1 port 9 "));
  EXPECT_EQ(refused.expire_time, ZeroTime());

  // An unsupported scheme and a missing one. The wording is left to the client, so the test asks
  // only for some text.
  for (const char* uri : {"ftp://127.0.0.1/", "no-scheme.test/"}) {
    const CertExpiryResult r = CheckCertExpiry(uri, kWeek, SystemClock());
    EXPECT_EQ(r.finding, CertFinding::kFetchFailed) << uri;
    EXPECT_FALSE(FindingText(r).empty()) << uri;
    EXPECT_EQ(r.expire_time, ZeroTime()) << uri;
  }
}

}  // namespace
}  // namespace monitor
