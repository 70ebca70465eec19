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
};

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
