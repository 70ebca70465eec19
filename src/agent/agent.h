// The agent as one object: built once by start-up from the effective
// settings, it owns everything its jobs share (the host reader, the server
// client, the HTTP alarm tables, the rate tables), the scheduler instances
// and the runner their firings run on, and hands each job what it uses.
// Destroying it stops every scheduler and waits for the passes and samplers
// under way, which are bounded (10 s probes, 10 s calls, 30 s mail steps).
#ifndef MONITOR_AGENT_AGENT_H_
#define MONITOR_AGENT_AGENT_H_

#include <functional>
#include <memory>

#include "absl/time/time.h"
#include "base/clock.h"
#include "checks/cert_expiry.h"
#include "checks/check_cert.h"
#include "checks/check_http.h"
#include "config/settings.h"
#include "link/client.h"
#include "metrics/rates.h"
#include "metrics/samplers.h"
#include "notify/dispatch.h"
#include "platform/host.h"
#include "schedule/scheduler.h"
#include "schedule/task_runner.h"

namespace monitor {

// A dry run's stand-in for everything the agent would deliver or send
// (monitor-doctor --once): it takes each check pass's result in place of
// its dispatch, and each sample in place of the server (SampleRecorder).
// Called on the thread that runs the job.
class DryRun : public SampleRecorder {
 public:
  virtual void Pass(const HttpPassResult& result) = 0;
  virtual void Pass(const CertPassResult& result) = 0;
};

// What the agent is made of besides its settings. Each part left empty is
// the real one; tests put fakes in their place.
struct AgentParts {
  Clock* clock = nullptr;                  // the system clock
  std::unique_ptr<host::HostReader> host;  // this host's reader
  HttpProbe probe;                         // Get (checks/http_probe.h)
  CertFetch cert_fetch;                    // CheckCertExpiry
  SendMail send_mail;                      // SendMailAlarm (notify/mail.h)
  // Opens the server link when the settings ask for it (link::OpenServerLink).
  std::function<std::unique_ptr<link::MonitorServiceClient>(const Settings&)>
      open_link;
  // How long a thread of the runner waits for its next task.
  absl::Duration idle_thread_timeout = kIdleThreadTimeout;
  // Makes the agent a dry run's (RunOnce): nothing it finds is delivered or
  // sent, and it has no server link. Must outlive the agent.
  DryRun* dry_run = nullptr;
};

// How long a dry run waits between the warm-up runs of the rate jobs and
// the runs it shows, so that their rates measure a second.
inline constexpr absl::Duration kDryRunRateInterval = absl::Seconds(1);

class Agent final {
 public:
  explicit Agent(Settings settings, AgentParts parts = {});

  // Stops every scheduler, then waits for the runs under way.
  ~Agent();

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Start-up after the configuration, once: opens the server link when the
  // settings ask for it (before any job runs), then sets up the jobs in use
  // (agent/jobs.h): the HTTP and certificate checks with one pass of each at
  // once when any check is configured, the metric jobs when the settings
  // want them and the link is open. Returns at
  // once; the jobs run until the agent is destroyed. When something after
  // the link's opening fails, the link is closed (its calls fail from then
  // on) and the failure is thrown on.
  void Start();

  // A dry run, once, instead of Start; an agent given no DryRun does
  // nothing here. Each job that has work (the check passes when a check is
  // configured, every metric job whether metrics are on or not) runs once,
  // in set-up order, on the calling thread, its findings going to the dry
  // run. Before them the rate jobs make their warm-up runs, whose samples go
  // nowhere, and the runs shown come kDryRunRateInterval after those. The
  // alarm and rate tables are the agent's own, so the outcome is that of a
  // freshly started agent.
  void RunOnce();

  const Settings& settings() const { return settings_; }
  // The server client; null before Start or without a server link.
  link::MonitorServiceClient* client() const { return client_.get(); }
  HttpAlarmTables& alarm_tables() { return alarm_tables_; }
  RateTables& rate_tables() { return rate_tables_; }
  TaskRunner& runner() { return jobs_.runner(); }

 private:
  const Settings settings_;
  Clock& clock_;
  std::unique_ptr<host::HostReader> host_;
  const HttpProbe probe_;
  const CertFetch cert_fetch_;
  std::function<std::unique_ptr<link::MonitorServiceClient>(const Settings&)>
      open_link_;
  std::unique_ptr<link::MonitorServiceClient> client_;  // set by Start
  Delivery delivery_;
  DryRun* const dry_run_;  // none: the agent delivers and sends
  HttpAlarmTables alarm_tables_;
  RateTables rate_tables_;
  // What the jobs are handed; they refer to the members above. Start sets
  // the client in them before any job runs.
  const HttpCheckContext http_context_;
  const CertCheckContext cert_context_;
  MetricContext metric_context_;
  // Last, so that it goes first: no job outlives what it uses.
  ScheduledJobs jobs_;
};

}  // namespace monitor

#endif  // MONITOR_AGENT_AGENT_H_
