// The batch of one check pass: the notices the pass raised, composed from
// their templates when raised and kept until the pass ends and dispatches
// them once (notify/dispatch.h).
//
// A batch belongs to the task running its pass and is not safe for
// concurrent use; different batches share nothing.
#ifndef MONITOR_NOTIFY_BATCH_H_
#define MONITOR_NOTIFY_BATCH_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "api/service.pb.h"
#include "base/clock.h"
#include "config/config.h"
#include "config/settings.h"

namespace monitor {

struct PassBatch {
  // monitor.push and monitor.sys-no as read when the pass started, and the
  // route the settings decided: whether items are collected and how the
  // batch is delivered.
  MonitorPushConfig push;
  std::string sys_no;
  NoticeRoute route = NoticeRoute::kNone;
  std::string route_off;   // with kNone, why
  Clock* clock = nullptr;  // read for the "{time}" of each notice
  absl::TimeZone zone;     // of "{time}"

  // The notice texts, each notice followed by "<br>", in the order raised.
  std::string alarmText;    // alarm (or certificate alarm) notices
  std::string restoreText;  // restore notices
  // One item per notice, collected only on the server route.
  std::vector<service::AlarmInfoItemMonitor> alarmItems;
  std::vector<service::AlarmInfoItemMonitor> restoreItems;
  // The checks the notices are about, in the same order, whatever the push
  // type.
  std::vector<MonitorChecksConfig> alarms;
  std::vector<MonitorChecksConfig> restores;

  bool empty() const { return alarms.empty() && restores.empty(); }
};

// Starts the empty batch of a pass with `settings`, composing notice times
// with `clock` (which must outlive the batch) in `zone`.
PassBatch StartPassBatch(const Settings& settings, Clock& clock,
                         absl::TimeZone zone = absl::LocalTimeZone());

// Adds an alarm notice (template alarm-content) for `check`.
void AddAlarmNotice(PassBatch& batch, const MonitorChecksConfig& check);

// Adds a restore notice (template restore-content) for `check`.
void AddRestoreNotice(PassBatch& batch, const MonitorChecksConfig& check);

// Adds a certificate alarm notice (template alarm-cert-content) for `check`
// with the certificate's expiry time (the zero time when none is concerned)
// and the finding's text.
void AddCertAlarmNotice(PassBatch& batch, const MonitorChecksConfig& check,
                        absl::Time expire_time, std::string_view alarm_info);

}  // namespace monitor

#endif  // MONITOR_NOTIFY_BATCH_H_
