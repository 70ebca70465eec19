// The certificate expiry check of one URI: fetch it without verifying the
// server, then look at the expiry of the certificates it presented.
#ifndef MONITOR_CHECKS_CERT_EXPIRY_H_
#define MONITOR_CHECKS_CERT_EXPIRY_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/clock.h"
#include "base/time_format.h"

namespace monitor {

// What the check of one URI found.
enum class CertFinding {
  kNone,          // no certificate expires within the warning period
  kExpired,       // a certificate's not-after time has passed
  kExpiringSoon,  // a certificate expires within the warning period
  kNoTls,         // the final response did not come over TLS
  kUnreadable,    // a presented certificate could not be read
  kFetchFailed,   // the fetch itself failed
};

// The outcome of one check.
struct CertExpiryResult {
  CertFinding finding = CertFinding::kNone;
  // The not-after time of the certificate concerned by kExpired or
  // kExpiringSoon; the zero time otherwise.
  absl::Time expire_time = ZeroTime();
  // kNoTls: the final URI; kFetchFailed: the HTTP client's error text.
  std::string detail;
};

// The finding as notices and log lines give it: "证书已过期", "证书即将过期",
// "未使用TLS，没有证书可检查：" and the final URI, "无法读取服务器证书", or the
// client's error text; empty for kNone.
std::string FindingText(const CertExpiryResult& result);

// What the check needs of one presented certificate.
struct PresentedCert {
  bool is_ca = false;  // marked as a CA in its basic constraints
  absl::Time not_after;
};

// The first certificate of `pem` (PEM text, as libcurl presents each
// certificate of the chain); nullopt when there is none or it cannot be read.
std::optional<PresentedCert> ReadPresentedCert(std::string_view pem);

// The finding over `chain`, in the order presented: the first certificate
// that is not a CA whose not-after is not later than now (kExpired) or
// earlier than now + `warning` (kExpiringSoon). The clock is read afresh for
// each certificate. Pure apart from the clock.
CertExpiryResult FindExpiry(const std::vector<PresentedCert>& chain,
                            absl::Duration warning, Clock& clock);

// Fetches `uri` (http or https) with a GET on a handle of its own:
// verification off (expired, self-signed and mismatched certificates are
// what it inspects), no proxy, redirects followed as the HTTP probe does, 10
// seconds for the whole exchange; the body is never read and the status
// never examined. Then FindExpiry over the certificates presented for the
// final response. A final response that did not come over TLS presents no
// certificates: that is a finding of its own, kNoTls. Safe for concurrent
// use.
CertExpiryResult CheckCertExpiry(const std::string& uri, absl::Duration warning,
                                 Clock& clock);

// The check of one URI as the certificate pass calls it (CheckCertExpiry).
using CertFetch = std::function<CertExpiryResult(
    const std::string& uri, absl::Duration warning, Clock& clock)>;

}  // namespace monitor

#endif  // MONITOR_CHECKS_CERT_EXPIRY_H_
