// The certificate expiry pass: checks the certificates of every configured
// check of type "cert" and raises a certificate alarm notice for each
// finding and each failed fetch. Keeps no state between passes: a lasting
// problem is notified at every pass, and there is no restore notice.
#ifndef MONITOR_CHECKS_CHECK_CERT_H_
#define MONITOR_CHECKS_CHECK_CERT_H_

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "checks/cert_expiry.h"
#include "config/settings.h"
#include "notify/batch.h"
#include "notify/dispatch.h"

namespace monitor {

// Checks one URI (CheckCertExpiry with the pass's warning period).
using CertCheck = std::function<CertExpiryResult(const std::string& uri)>;

// How one check of a pass came out.
struct CertCheckOutcome {
  MonitorChecksConfig check;
  CertExpiryResult result;
};

struct CertPassResult {
  PassBatch batch;                         // the notices raised, undelivered
  std::vector<CertCheckOutcome> outcomes;  // one per check, in order
};

// The pass itself with its check supplied: the checks of the settings whose
// type is exactly "cert", in configuration order, each logged; returns the
// notices raised (composed on `clock`) with each check's outcome.
CertPassResult RunCheckCertPass(const Settings& settings,
                                const CertCheck& check, Clock& clock);

// What a scheduled certificate pass uses; all of it outlives the pass.
struct CertCheckContext {
  const Settings& settings;
  const CertFetch& fetch;
  Clock& clock;
  const Delivery& delivery;
  // A dry run's taker of each pass's result (monitor-doctor --once), which
  // is then not dispatched. None: the pass dispatches its notices.
  std::function<void(const CertPassResult&)> dry_run = nullptr;
};

// Runs one pass with the settings' warning period, then dispatches its
// notices (or hands the result to the dry run). No failure ends the pass,
// and nothing escapes it. Safe to run on several threads at once.
void checkCert(const CertCheckContext& context);

}  // namespace monitor

#endif  // MONITOR_CHECKS_CHECK_CERT_H_
