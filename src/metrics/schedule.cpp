#include "metrics/schedule.h"

namespace monitor {

std::vector<MetricJob> MetricJobs(const Schedules& schedules,
                                  const MetricSamplers& samplers) {
  return {
      {schedules.os, samplers.system_info},
      {schedules.memory, samplers.memory},
      {schedules.basic, samplers.basic},
      {schedules.network, samplers.network},
      {schedules.disk, samplers.disk},
  };
}

void SetUpMetricJobs(const Schedules& schedules, const MetricSamplers& samplers,
                     JobScheduler& jobs) {
  std::vector<MetricJob> rows = MetricJobs(schedules, samplers);
  for (size_t i = 0; i < rows.size(); ++i) {
    // A rejected expression leaves that job idle; nothing to report.
    jobs.Schedule(rows[i].expression, rows[i].sampler).IgnoreError();
    // The server learns about the host at start-up, not only at the first
    // firing of its job.
    if (i == 0) jobs.RunNow(samplers.system_info);
  }
}

void DoSystemInfo(const MetricContext& context, JobScheduler& jobs) {
  SetUpMetricJobs(context.settings.schedules,
                  MetricSamplers{
                      [&context] { pushSystemInfo(context); },
                      [&context] { pushMemory(context); },
                      [&context] { pushBasic(context); },
                      [&context] { pushNetwork(context); },
                      [&context] { pushDisk(context); },
                  },
                  jobs);
}

}  // namespace monitor
