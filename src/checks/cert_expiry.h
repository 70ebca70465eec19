// The certificate expiry check of one URI: fetch it without verifying the
// server, then look at the expiry of the certificates it presented.
#ifndef MONITOR_CHECKS_CERT_EXPIRY_H_
#define MONITOR_CHECKS_CERT_EXPIRY_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "core/config.h"
#include "notify/batch.h"

namespace monitor {

// The outcome of one check. `error` is OK when nothing was found; otherwise
// its message is "证书已过期", "证书即将过期" or the HTTP client's text for a
// failed fetch. `expire_time` is the not-after time of the certificate
// concerned by a finding, the zero time otherwise.
struct CertExpiryResult {
  absl::Time expire_time;
  absl::Status error;
};

// monitor.push.cert-alarm-day days when above 0, else 7 days.
absl::Duration CertWarningPeriod(const MonitorPushConfig& push);

// What the check needs of one presented certificate.
struct PresentedCert {
  bool is_ca = false;  // marked as a CA in its basic constraints
  absl::Time not_after;
};

// The finding over `chain`, in the order presented: the first certificate
// that is not a CA whose not-after is not later than now ("证书已过期") or
// earlier than now + `warning` ("证书即将过期"). `now` is read afresh for
// each certificate. Pure apart from `now`.
CertExpiryResult FindExpiry(const std::vector<PresentedCert>& chain,
                            absl::Duration warning, const WallNow& now);

// Fetches `uri` (http or https) with a GET on a handle of its own:
// verification off (expired, self-signed and mismatched certificates are
// what it inspects), no proxy, redirects followed as the HTTP probe does, 10
// seconds for the whole exchange; the body is never read and the status
// never examined. Then FindExpiry over the certificates presented for the
// final response. A final response that did not come over TLS presents no
// certificates: that is a finding of its own, "未使用TLS，没有证书可检查：" and
// the final URI. Safe for concurrent use.
CertExpiryResult CheckCertExpiry(const std::string& uri, absl::Duration warning,
                                 const WallNow& now = absl::Now);

// The same with the warning period of the process-wide configuration.
CertExpiryResult CheckCertExpiry(const std::string& uri);

}  // namespace monitor

#endif  // MONITOR_CHECKS_CERT_EXPIRY_H_
