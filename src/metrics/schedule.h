// The five metric jobs: system information, memory, basic figures, network
// and disk, each on a scheduler instance of its own.
#ifndef MONITOR_METRICS_SCHEDULE_H_
#define MONITOR_METRICS_SCHEDULE_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "core/config.h"

namespace monitor {

// Sets up the five metric jobs from the configuration's monitor.task and
// starts the system-information sampler once at once, then returns; it never
// waits for a sample. Called once by start-up, after the server client is
// published and only when os-check-enabled is true. The schedulers run until
// the process ends; an expression the scheduler rejects leaves its job
// without firings, silently.
void DoSystemInfo();

// The samplers the jobs start, one per job.
struct MetricSamplers {
  std::function<void()> system_info, memory, basic, network, disk;
};

// One row of the schedule: the expression a job runs under and its sampler.
struct MetricJob {
  std::string expression;
  std::function<void()> sampler;
};

// The five jobs in set-up order (system information, memory, basic, network,
// disk). An expression is the configured one, or the job's default when the
// configured one is the empty text; anything else, blanks included, is kept
// as written.
std::vector<MetricJob> MetricJobs(const MonitorTaskConfig& task,
                                  const MetricSamplers& samplers);

// Starts a scheduler instance that fires `job` on a thread of its own.
using SchedulerStarter =
    std::function<absl::Status(std::string_view, std::function<void()>)>;

// DoSystemInfo's work on given pieces: starts one scheduler per job in order
// (outcomes not looked at) and, right after the first, starts
// samplers.system_info on a detached thread.
void SetUpMetricJobs(const MonitorTaskConfig& task,
                     const MetricSamplers& samplers,
                     const SchedulerStarter& start_scheduler);

}  // namespace monitor

#endif  // MONITOR_METRICS_SCHEDULE_H_
