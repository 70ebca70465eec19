/*
 * Failures end here as log entries; the callers get nothing back to act on.
 */
#include "metrics/send.h"

#include "log/log.h"

namespace monitor {

void SendStep(const absl::StatusOr<service::ResultResponse>& outcome) {
  if (!outcome.ok()) MC_LOG_ERROR(outcome.status());
}

void LogSkippedSample(const absl::Status& status) { MC_LOG_ERROR(status); }

}  // namespace monitor
