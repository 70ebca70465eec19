/*
 * Runs one pass over the configured checks of type "cert". checkCert binds the fetch, the warning
 * period and the clock into a one-argument check, and RunCheckCertPass calls it for each entry in
 * turn, keeping every outcome and adding a notice to the batch for each finding. The batch then
 * goes to DispatchBatch, even when nothing was found.
 */
#include "checks/check_cert.h"

#include <exception>
#include <utility>

#include "log/log.h"

namespace monitor {

CertPassResult RunCheckCertPass(const Settings& settings,
                                const CertCheck& check, Clock& clock) {
  CertPassResult result;
  result.batch = StartPassBatch(settings, clock);
  for (const MonitorChecksConfig& entry : settings.monitor().Checks) {
    if (entry.Type != "cert") continue;
    MC_LOG_INFO("开始验证[" + entry.Name + "]：" + entry.Uri);
    // Outcomes are kept for entries without a finding too, so a dry run sees them all.
    const CertCheckOutcome& outcome =
        result.outcomes.emplace_back(CertCheckOutcome{entry, check(entry.Uri)});
    if (outcome.result.finding != CertFinding::kNone) {
      const std::string text = FindingText(outcome.result);
      MC_LOG_ERROR("验证失败[" + entry.Name + "]：" + text);
      AddCertAlarmNotice(result.batch, entry, outcome.result.expire_time, text);
    }
    MC_LOG_INFO("验证结束[" + entry.Name + "]：" + entry.Uri);
  }
  return result;
}

void checkCert(const CertCheckContext& context) {
  try {
    const absl::Duration warning = context.settings.cert_warning_period;
    const CertPassResult result = RunCheckCertPass(
        context.settings,
        [&](const std::string& uri) {
          return context.fetch(uri, warning, context.clock);
        },
        context.clock);
    // When this callback is set it receives the result in place of the delivery, so nothing is
    // dispatched.
    if (context.dry_run) {
      context.dry_run(result);
      return;
    }
    DispatchBatch(result.batch, PassKind::kCert, context.delivery);
  } catch (const std::exception& e) {
    // A pass runs on a thread of its own; nothing may escape it.
    MC_LOG_ERROR(e);
  }
}

}  // namespace monitor
