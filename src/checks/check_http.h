// The HTTP availability check: probes the configured checks of type "http"
// (or no type) and keeps alarm state per check across passes, so that a
// lasting failure alarms once per re-alarm interval and a recovery yields one
// restore notice.
//
// Alarm state lives in two process-wide tables keyed by the check's `no`
// (checks sharing a `no` share one state): `alarmRaisedAt`, the steady-clock
// time of the current alarm, and `restorePending`, present while a restore
// notice is owed. Passes may overlap; every decision to raise an alarm or a
// restore is one atomic table operation, so of overlapping passes only one
// raises it.
#ifndef MONITOR_CHECKS_CHECK_HTTP_H_
#define MONITOR_CHECKS_CHECK_HTTP_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "core/concurrent_map.h"
#include "core/config.h"
#include "notify/batch.h"

namespace monitor {

// Runs one pass over the process-wide configuration with the real probe and
// clock, then dispatches the pass's notices. Logs each check's outcome; no
// failure ends the pass. Safe to run on several tasks at once.
void CheckHttp();

// Fetches a URI as the probe does (see Get in checks/http_probe.h).
using HttpProbe =
    std::function<absl::StatusOr<std::string>(const std::string& uri)>;
// Reads a steady (monotonic) clock.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Alarm state of HTTP checks, keyed by `no`. The agent has one set for the
// whole process; a dry run (monitor-doctor) brings a fresh one of its own so
// that it leaves the agent's state as it found it. Safe for concurrent use.
struct HttpAlarmTables {
  ConcurrentMap<std::string, std::chrono::steady_clock::time_point>
      alarmRaisedAt;
  ConcurrentMap<std::string, std::string> restorePending;
};

// The pass itself, with its probe and clocks supplied: probes the selected
// checks of `config` one after another in configuration order, updates the
// process-wide alarm state and returns the notices raised, composed with
// `wall_now` and undelivered. The callables are called from the calling task
// only.
PassBatch RunCheckHttpPass(const Config& config, const HttpProbe& probe,
                           const SteadyNow& now, WallNow wall_now = absl::Now);

// The same pass over the alarm state in `tables` instead of the process's.
PassBatch RunCheckHttpPass(const Config& config, const HttpProbe& probe,
                           const SteadyNow& now, WallNow wall_now,
                           HttpAlarmTables& tables);

// Whether `check` takes part in the HTTP pass: type "http" or no type.
bool IsHttpCheck(const MonitorChecksConfig& check);

// Why a probe outcome is a failure of `check` (the probe's error, or the
// body that differs from the expected response), or nullopt for a success.
std::optional<std::string> HttpFailureReason(
    const MonitorChecksConfig& check, const absl::StatusOr<std::string>& body);

// The re-alarm interval: monitor.push.interval in seconds when it is 1 or
// more, otherwise (0, negative, absent) 600 seconds.
std::chrono::duration<double> ReAlarmInterval(const MonitorPushConfig& push);

// Test access to the process-wide alarm state.
std::optional<std::chrono::steady_clock::time_point> AlarmRaisedAtForTesting(
    const std::string& no);
bool RestorePendingForTesting(const std::string& no);
void ResetHttpAlarmStateForTesting();

}  // namespace monitor

#endif  // MONITOR_CHECKS_CHECK_HTTP_H_
