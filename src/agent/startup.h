// Start-up: the agent's one start-up routine.
#ifndef MONITOR_AGENT_STARTUP_H_
#define MONITOR_AGENT_STARTUP_H_

namespace monitor {

// Sets up the logger, loads the configuration, schedules the check jobs,
// opens the server link and the metric jobs when configured, then blocks for
// the life of the process. Returns only after an unexpected failure, which it
// logs at error level.
void DoMain();

}  // namespace monitor

#endif  // MONITOR_AGENT_STARTUP_H_
