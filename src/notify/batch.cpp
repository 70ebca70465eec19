#include "notify/batch.h"

#include "absl/time/clock.h"

namespace monitor {

PassBatch StartPassBatch(const MonitorPushConfig& push) {
  PassBatch batch;
  batch.push_type = push.Type;
  return batch;
}

void AddAlarmNotice(PassBatch& batch, const MonitorChecksConfig& check) {
  batch.alarms.push_back(Notice{check, absl::Now()});
}

void AddRestoreNotice(PassBatch& batch, const MonitorChecksConfig& check) {
  batch.restores.push_back(Notice{check, absl::Now()});
}

void DispatchHttpBatch(const PassBatch&) {
  // Mail and server delivery plug in here.
}

}  // namespace monitor
