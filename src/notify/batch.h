// The batch of one check pass: the notices the pass raised, in the order it
// raised them, kept until the pass ends and dispatches them once.
//
// A batch belongs to the task running its pass and is not safe for
// concurrent use; different batches share nothing.
#ifndef MONITOR_NOTIFY_BATCH_H_
#define MONITOR_NOTIFY_BATCH_H_

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/config.h"

namespace monitor {

// One raised notice: the check it is about and when it was raised (the
// moment its text is composed for).
struct Notice {
  MonitorChecksConfig check;
  absl::Time raised_at;
};

struct PassBatch {
  // monitor.push.type as read when the pass started; later changes of the
  // configuration do not affect a pass already running.
  std::string push_type;
  std::vector<Notice> alarms;    // alarm notices, in the order raised
  std::vector<Notice> restores;  // restore notices, in the order raised

  bool empty() const { return alarms.empty() && restores.empty(); }
};

// Starts the empty batch of a pass with the pass's push settings.
PassBatch StartPassBatch(const MonitorPushConfig& push);

// Adds an alarm notice for `check`, raised now.
void AddAlarmNotice(PassBatch& batch, const MonitorChecksConfig& check);

// Adds a restore notice for `check`, raised now.
void AddRestoreNotice(PassBatch& batch, const MonitorChecksConfig& check);

// Delivers the batch of an HTTP check pass as the push settings say. A batch
// with no notices sends nothing. Never fails: delivery errors are logged.
// Delivery is not built yet, so for now this sends nothing at all.
void DispatchHttpBatch(const PassBatch& batch);

}  // namespace monitor

#endif  // MONITOR_NOTIFY_BATCH_H_
