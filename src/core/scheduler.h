// A scheduler instance: one timing thread that fires one job at the times its
// expression gives, each firing on a new thread of its own.
#ifndef MONITOR_CORE_SCHEDULER_H_
#define MONITOR_CORE_SCHEDULER_H_

#include <functional>
#include <string_view>

#include "absl/status/status.h"

namespace monitor {

// Creates and starts a scheduler instance for `job` under `expression`.
// Returns at once; the instance lives until the process ends. A rejected
// expression leaves the instance idle for good (the status says why; callers
// of the agent ignore it, and nothing is logged).
absl::Status StartScheduler(std::string_view expression,
                            std::function<void()> job);

}  // namespace monitor

#endif  // MONITOR_CORE_SCHEDULER_H_
