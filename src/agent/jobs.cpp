/*
 * Joins a constant table of schedules with the settings and the caller's contexts into runnable
 * jobs, then hands those in use to a scheduler. Table order carries through to the order of
 * scheduling and of the start runs. A dry run takes the same list but calls the bodies itself.
 */
#include "agent/jobs.h"

namespace monitor {
namespace {

// The member pointer lets one loop read a different configuration field for each row. The body is
// a plain function pointer, so a row's lambda can capture nothing and gets the contexts as its
// argument.
struct Row {
  const char* key;
  std::string MonitorTaskConfig::*configured;
  const char* default_expression;
  JobKind kind;
  bool runs_at_start;
  int warm_up_runs;
  void (*body)(const JobContexts&);
};

// The server learns about the host at start-up, not only at the first firing
// of its job; the checks make one pass at start. A rate job's first run only
// notes the time and its second the counters (metrics/rates.h).
constexpr Row kRows[] = {
    {"check-http-cron", &MonitorTaskConfig::CheckHttpCron, "*/30 * * * * *",
     JobKind::kCheck, true, 0,
     [](const JobContexts& c) { CheckHttp(*c.http); }},
    {"check-cert-cron", &MonitorTaskConfig::CheckCertCron, "0 0 9 * * *",
     JobKind::kCheck, true, 0,
     [](const JobContexts& c) { checkCert(*c.cert); }},
    {"os-cron", &MonitorTaskConfig::OsCron, "0 0 * * * *", JobKind::kMetric,
     true, 0, [](const JobContexts& c) { pushSystemInfo(*c.metrics); }},
    {"memory-cron", &MonitorTaskConfig::MemoryCron, "*/5 * * * * *",
     JobKind::kMetric, false, 0,
     [](const JobContexts& c) { pushMemory(*c.metrics); }},
    {"basic-cron", &MonitorTaskConfig::BasicCron, "*/3 * * * * *",
     JobKind::kMetric, false, 0,
     [](const JobContexts& c) { pushBasic(*c.metrics); }},
    {"network-cron", &MonitorTaskConfig::NetworkCron, "*/5 * * * * *",
     JobKind::kMetric, false, 2,
     [](const JobContexts& c) { pushNetwork(*c.metrics); }},
    {"disk-cron", &MonitorTaskConfig::DiskCron, "*/10 * * * * *",
     JobKind::kMetric, false, 2,
     [](const JobContexts& c) { pushDisk(*c.metrics); }},
};

}  // namespace

std::vector<Job> Jobs(const Settings& settings, bool link_open,
                      const JobContexts& contexts) {
  const bool checks = !settings.monitor().Checks.empty();
  const bool metrics = settings.wants_metrics && link_open;
  std::vector<Job> jobs;
  for (const Row& row : kRows) {
    const std::string& configured = settings.monitor().Task.*row.configured;
    // An empty OsCron, for example, gives "0 0 * * * *". The closure copies the context pointers,
    // not the contexts. Rows not in use are listed too, so callers must test in_use.
    jobs.push_back(Job{
        .key = row.key,
        .expression = configured.empty() ? row.default_expression : configured,
        .kind = row.kind,
        .in_use = row.kind == JobKind::kCheck ? checks : metrics,
        .runs_at_start = row.runs_at_start,
        .warm_up_runs = row.warm_up_runs,
        .body = [body = row.body, contexts] { body(contexts); },
    });
  }
  return jobs;
}

void SetUpJobs(const std::vector<Job>& jobs, JobScheduler& scheduler) {
  for (const Job& job : jobs) {
    if (!job.in_use) continue;
    // Dropping the status lets the remaining jobs be set up after a rejected expression; the start
    // run below does not depend on it either.
    scheduler.Schedule(job.expression, job.body).IgnoreError();
    if (job.runs_at_start) scheduler.RunNow(job.body);
  }
}

}  // namespace monitor
