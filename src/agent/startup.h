// Start-up: the agent's one start-up routine.
#ifndef MONITOR_AGENT_STARTUP_H_
#define MONITOR_AGENT_STARTUP_H_

#include <string>

namespace monitor {

// Sets up the logger, loads the configuration from `base_dir`, builds the
// agent and starts it (checks, server link, metric jobs as configured), then
// blocks for the life of the process. A configuration file that cannot be
// read or decoded ends the process with status 1, its error written to
// standard output. Returns only after an unexpected failure, which it logs
// at error level; the jobs started before it keep running.
void DoMain(const std::string& base_dir);

}  // namespace monitor

#endif  // MONITOR_AGENT_STARTUP_H_
