// Start-up: the agent's one start-up routine.
#ifndef MONITOR_AGENT_STARTUP_H_
#define MONITOR_AGENT_STARTUP_H_

namespace monitor {

// The schedules of the two check passes when monitor.task leaves them empty.
inline constexpr char kDefaultCheckHttpCron[] = "*/30 * * * * *";
inline constexpr char kDefaultCheckCertCron[] = "0 0 9 * * *";

// Sets up the logger, loads the configuration, schedules the check jobs,
// opens the server link and the metric jobs when configured, then blocks for
// the life of the process. Returns only after an unexpected failure, which it
// logs at error level.
void DoMain();

}  // namespace monitor

#endif  // MONITOR_AGENT_STARTUP_H_
