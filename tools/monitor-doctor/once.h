// --once: the agent's jobs run once as a dry run (Agent::RunOnce): one HTTP
// pass and one certificate pass with their outcomes and the notices they
// would deliver, delivered to nobody and with alarm state of their own; and
// one sample of each metric, printed instead of sent.
#ifndef MONITOR_TOOLS_DOCTOR_ONCE_H_
#define MONITOR_TOOLS_DOCTOR_ONCE_H_

#include "config/settings.h"
#include "report.h"

namespace monitor::doctor {

void RunOnce(const Settings& settings, Report& report);

}  // namespace monitor::doctor

#endif  // MONITOR_TOOLS_DOCTOR_ONCE_H_
