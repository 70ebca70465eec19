// The certificate expiry pass: checks the certificates of every configured
// check of type "cert" and raises a certificate alarm notice for each
// finding and each failed fetch. Keeps no state between passes: a lasting
// problem is notified at every pass, and there is no restore notice.
#ifndef MONITOR_CHECKS_CHECK_CERT_H_
#define MONITOR_CHECKS_CHECK_CERT_H_

#include <functional>
#include <string>

#include "checks/cert_expiry.h"
#include "core/config.h"
#include "notify/batch.h"

namespace monitor {

// Runs one pass over the process-wide configuration with the real fetch,
// then dispatches its notices. No failure ends the pass. Safe to run on
// several tasks at once.
void checkCert();

// Checks one URI (CheckCertExpiry with the pass's warning period).
using CertCheck = std::function<CertExpiryResult(const std::string& uri)>;

// The pass itself with its check supplied: the checks of `config` whose type
// is exactly "cert", in configuration order, each logged; returns the
// notices raised, composed with `wall_now` and undelivered.
PassBatch RunCheckCertPass(const Config& config, const CertCheck& check,
                           WallNow wall_now = absl::Now);

}  // namespace monitor

#endif  // MONITOR_CHECKS_CHECK_CERT_H_
