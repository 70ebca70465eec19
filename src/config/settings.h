// The agent's effective settings: the configuration record as loaded, with
// every default applied and every path resolved, once, at start-up. The
// agent, its jobs and monitor-doctor all read them; nothing else applies a
// default but the job table (agent/jobs.h), which holds the schedules'.
#ifndef MONITOR_CONFIG_SETTINGS_H_
#define MONITOR_CONFIG_SETTINGS_H_

#include <string>

#include "absl/time/time.h"
#include "config/config.h"

namespace monitor {

// The server link's three PEM files: the paths under monitor.push.tls, or
// certs/ca.pem, certs/client.pem and certs/client-key.pem where empty;
// relative paths are taken against the base directory.
struct ServerLinkFiles {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// Where the notices of the check passes go: decided here once, from
// monitor.push.
enum class NoticeRoute {
  kNone,    // push.enabled is false, or the push type sends nothing
  kMail,    // type "email": one mail per kind of notice of a pass
  kServer,  // type "server": one AddAlarmInfoMonitor report
};

struct Settings {
  Config config;         // the configuration record, as loaded
  std::string base_dir;  // where config.yaml was read from
  // monitor.push.interval in seconds when it is 1 or more, otherwise (0,
  // negative, absent, not a number) 600 seconds.
  absl::Duration re_alarm_interval = absl::Seconds(600);
  // monitor.push.cert-alarm-day days when above 0, else 7 days.
  absl::Duration cert_warning_period = absl::Hours(7 * 24);
  ServerLinkFiles link_files;
  // The type compared exactly (case-sensitive, untrimmed), when enabled.
  NoticeRoute notice_route = NoticeRoute::kNone;
  // With kNone, why: "push.enabled is false" or "push type \"<type>\" sends
  // nothing".
  std::string notice_route_off = "push.enabled is false";
  // The push settings ask for the server link: the server route and
  // server-addr not empty.
  bool wants_server_link = false;
  // The server link and os-check-enabled: the metric jobs run.
  bool wants_metrics = false;

  const MonitorConfig& monitor() const { return config.Monitor; }
};

// The settings of `config`, read from `base_dir`. Pure: no file is looked at.
Settings ResolveSettings(Config config, std::string base_dir);

}  // namespace monitor

#endif  // MONITOR_CONFIG_SETTINGS_H_
