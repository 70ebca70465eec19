// The HTTP availability check: probes the configured checks of type "http"
// (or no type) and keeps alarm state per check across passes, so that a
// lasting failure alarms once per re-alarm interval and a recovery yields one
// restore notice.
//
// Alarm state lives in two tables keyed by the check's `no` (checks sharing a
// `no` share one state): `alarmRaisedAt`, the monotonic time of the current
// alarm, and `restorePending`, present while a restore notice is owed. The
// agent keeps one pair for its whole life. Passes may overlap; every decision
// to raise an alarm or a restore is one atomic table operation, so of
// overlapping passes only one raises it.
#ifndef MONITOR_CHECKS_CHECK_HTTP_H_
#define MONITOR_CHECKS_CHECK_HTTP_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "base/clock.h"
#include "base/concurrent_map.h"
#include "config/settings.h"
#include "notify/batch.h"
#include "notify/dispatch.h"

namespace monitor {

// Fetches a URI as the probe does (see Get in checks/http_probe.h).
using HttpProbe =
    std::function<absl::StatusOr<std::string>(const std::string& uri)>;

// Alarm state of HTTP checks, keyed by `no`. A dry run (monitor-doctor)
// brings a fresh one of its own, as at a fresh start. Safe for concurrent
// use.
struct HttpAlarmTables {
  ConcurrentMap<std::string, SteadyTime> alarmRaisedAt;
  ConcurrentMap<std::string, std::string> restorePending;
};

// How one check of a pass came out.
struct HttpCheckOutcome {
  MonitorChecksConfig check;
  std::optional<std::string> failure;  // why it failed; none: it passed
};

struct HttpPassResult {
  PassBatch batch;                         // the notices raised, undelivered
  std::vector<HttpCheckOutcome> outcomes;  // one per check probed, in order
};

// One pass: probes the selected checks of the settings one after another in
// configuration order, updates the alarm state in `tables`, and returns the
// notices raised (composed on `clock`) with each check's outcome. Logs each
// check's turn. The probe and the clock are used from the calling thread.
HttpPassResult RunCheckHttpPass(const Settings& settings,
                                const HttpProbe& probe, Clock& clock,
                                HttpAlarmTables& tables);

// What a scheduled HTTP pass uses; all of it outlives the pass.
struct HttpCheckContext {
  const Settings& settings;
  HttpAlarmTables& tables;
  const HttpProbe& probe;
  Clock& clock;
  const Delivery& delivery;
  // A dry run's taker of each pass's result (monitor-doctor --once), which
  // is then not dispatched. None: the pass dispatches its notices.
  std::function<void(const HttpPassResult&)> dry_run = nullptr;
};

// Runs one pass, then dispatches its notices (or hands the result to the
// dry run). No failure ends the pass, and nothing escapes it. Safe to run on
// several threads at once.
void CheckHttp(const HttpCheckContext& context);

// Whether `check` takes part in the HTTP pass: type "http" or no type.
bool IsHttpCheck(const MonitorChecksConfig& check);

// Why a probe outcome is a failure of `check` (the probe's error, or the
// body that differs from the expected response), or nullopt for a success.
std::optional<std::string> HttpFailureReason(
    const MonitorChecksConfig& check, const absl::StatusOr<std::string>& body);

}  // namespace monitor

#endif  // MONITOR_CHECKS_CHECK_HTTP_H_
