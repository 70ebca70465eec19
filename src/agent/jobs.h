// The agent's jobs, one row each: the two check passes and the five metric
// jobs, in the order they are set up. The agent schedules them from here and
// monitor-doctor shows their schedules from here; adding a job takes its
// configuration field (config/config.h, config/config_decode.cpp) and one row
// in jobs.cpp.
#ifndef MONITOR_AGENT_JOBS_H_
#define MONITOR_AGENT_JOBS_H_

#include <functional>
#include <string>
#include <vector>

#include "checks/check_cert.h"
#include "checks/check_http.h"
#include "config/settings.h"
#include "metrics/samplers.h"
#include "schedule/scheduler.h"

namespace monitor {

// What the jobs' bodies are handed: the agent's contexts. Each must outlive
// the jobs bound to it.
struct JobContexts {
  const HttpCheckContext* http = nullptr;
  const CertCheckContext* cert = nullptr;
  const MetricContext* metrics = nullptr;
};

enum class JobKind {
  kCheck,   // a check pass: has work when any check is configured
  kMetric,  // a metric job: has work whenever the host can be read
};

// One job under given settings.
struct Job {
  const char* key;         // its schedule's key under monitor.task
  std::string expression;  // the configured text, or the default when empty
  JobKind kind;
  bool in_use;         // whether the agent schedules it
  bool runs_at_start;  // also run once, right after it is scheduled
  // Runs a dry run makes before the one it shows: the rate jobs measure
  // between runs (metrics/rates.h).
  int warm_up_runs;
  std::function<void()> body;
};

// Every job, in set-up order. The check passes are in use when any check is
// configured; the metric jobs when the settings want metrics and the server
// link is open (`link_open`). Other texts than the empty one are kept as
// written: the scheduler may reject them.
std::vector<Job> Jobs(const Settings& settings, bool link_open,
                      const JobContexts& contexts);

// Schedules the jobs in use in order, each that runs at start followed at
// once by one run. A rejected expression leaves its job idle, silently.
void SetUpJobs(const std::vector<Job>& jobs, JobScheduler& scheduler);

}  // namespace monitor

#endif  // MONITOR_AGENT_JOBS_H_
