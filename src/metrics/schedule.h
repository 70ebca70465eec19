// The five metric jobs: system information, memory, basic figures, network
// and disk, each on a scheduler instance of its own.
#ifndef MONITOR_METRICS_SCHEDULE_H_
#define MONITOR_METRICS_SCHEDULE_H_

#include <functional>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "core/settings.h"
#include "metrics/samplers.h"

namespace monitor {

// Sets up the five metric jobs through `jobs` under the settings' schedules
// and starts the system-information sampler once at once, then returns; it
// never waits for a sample. Called once by start-up, after the server client
// is opened and only when the settings want metrics. An expression the
// scheduler rejects leaves its job without firings, silently. `context` must
// outlive the jobs.
void DoSystemInfo(const MetricContext& context, JobScheduler& jobs);

// The samplers the jobs start, one per job.
struct MetricSamplers {
  std::function<void()> system_info, memory, basic, network, disk;
};

// One row of the schedule: the expression a job runs under and its sampler.
struct MetricJob {
  std::string expression;
  std::function<void()> sampler;
};

// The five jobs in set-up order: system information, memory, basic,
// network, disk.
std::vector<MetricJob> MetricJobs(const Schedules& schedules,
                                  const MetricSamplers& samplers);

// DoSystemInfo's work on given samplers: schedules one job per row in order
// (outcomes not looked at) and, right after the first, runs
// samplers.system_info once.
void SetUpMetricJobs(const Schedules& schedules, const MetricSamplers& samplers,
                     JobScheduler& jobs);

}  // namespace monitor

#endif  // MONITOR_METRICS_SCHEDULE_H_
