// The review of the server link's TLS material: the three PEM files, the key
// against the client certificate, validity dates, issuer and signer.
#ifndef MONITOR_TOOLS_DOCTOR_TLS_REVIEW_H_
#define MONITOR_TOOLS_DOCTOR_TLS_REVIEW_H_

#include "config/settings.h"
#include "report.h"

namespace monitor::doctor {

// Reports on the server link's files (monitor.push.tls or their defaults).
// Never prints key material.
void ReviewTlsMaterial(const Settings& settings, Report& report);

}  // namespace monitor::doctor

#endif  // MONITOR_TOOLS_DOCTOR_TLS_REVIEW_H_
