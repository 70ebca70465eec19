// The review of the server link's TLS material: the three PEM files, the key
// against the client certificate, validity dates, issuer and signer.
#ifndef MONITOR_TOOLS_DOCTOR_TLS_REVIEW_H_
#define MONITOR_TOOLS_DOCTOR_TLS_REVIEW_H_

#include <string>

#include "core/config.h"
#include "report.h"

namespace monitor::doctor {

// Reports on the files named by monitor.push.tls (or their defaults) under
// `base_dir`. Never prints key material.
void ReviewTlsMaterial(const std::string& base_dir, const Config& config,
                       Report& report);

}  // namespace monitor::doctor

#endif  // MONITOR_TOOLS_DOCTOR_TLS_REVIEW_H_
