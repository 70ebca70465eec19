#include "metrics/schedule.h"

#include <system_error>
#include <thread>

#include "core/scheduler.h"
#include "log/log.h"
#include "metrics/samplers.h"

namespace monitor {
namespace {

std::string OrDefault(const std::string& configured, const char* fallback) {
  return configured.empty() ? std::string(fallback) : configured;
}

}  // namespace

std::vector<MetricJob> MetricJobs(const MonitorTaskConfig& task,
                                  const MetricSamplers& samplers) {
  return {
      {OrDefault(task.OsCron, "0 0 * * * *"), samplers.system_info},
      {OrDefault(task.MemoryCron, "*/5 * * * * *"), samplers.memory},
      {OrDefault(task.BasicCron, "*/3 * * * * *"), samplers.basic},
      {OrDefault(task.NetworkCron, "*/5 * * * * *"), samplers.network},
      {OrDefault(task.DiskCron, "*/10 * * * * *"), samplers.disk},
  };
}

void SetUpMetricJobs(const MonitorTaskConfig& task,
                     const MetricSamplers& samplers,
                     const SchedulerStarter& start_scheduler) {
  std::vector<MetricJob> jobs = MetricJobs(task, samplers);
  for (size_t i = 0; i < jobs.size(); ++i) {
    // A rejected expression leaves that job idle; nothing to report.
    start_scheduler(jobs[i].expression, jobs[i].sampler).IgnoreError();
    if (i == 0) {
      // The server learns about the host at start-up, not only at the first
      // firing of its job.
      try {
        std::thread(samplers.system_info).detach();
      } catch (const std::system_error& e) {
        MC_LOG_ERROR(e);
      }
    }
  }
}

void DoSystemInfo() {
  SetUpMetricJobs(GetConfig().Monitor.Task,
                  MetricSamplers{pushSystemInfo, pushMemory, pushBasic,
                                 pushNetwork, pushDisk},
                  StartScheduler);
}

}  // namespace monitor
