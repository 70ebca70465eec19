/*
 * Collects a pass's notices. StartPassBatch copies the settings the pass needs, so a later
 * settings change does not reach a batch already begun; each Add function then composes its text
 * from the copied templates and hands it to Append. Append adds to text, items and checks in one
 * call, which keeps their order the same.
 */
#include "notify/batch.h"

#include "notify/compose.h"

namespace monitor {
namespace {

constexpr char kNoticeEnd[] = "<br>";

service::AlarmInfoItemMonitor ItemFor(const MonitorChecksConfig& check) {
  service::AlarmInfoItemMonitor item;
  item.set_businessno(check.No);
  item.set_businessname(check.Name);
  item.set_uri(check.Uri);
  return item;
}

void Append(PassBatch& batch, const MonitorChecksConfig& check,
            const std::string& notice, std::string& text,
            std::vector<service::AlarmInfoItemMonitor>& items,
            std::vector<MonitorChecksConfig>& checks) {
  // Two notices "A" and "B" give "A<br>B<br>". As the end mark follows even an empty notice, the
  // text is non-empty once anything was added.
  text += notice;
  text += kNoticeEnd;
  if (batch.route == NoticeRoute::kServer) items.push_back(ItemFor(check));
  checks.push_back(check);
}

}  // namespace

PassBatch StartPassBatch(const Settings& settings, Clock& clock,
                         absl::TimeZone zone) {
  PassBatch batch;
  batch.push = settings.monitor().Push;
  batch.sys_no = settings.monitor().SysNo;
  batch.route = settings.notice_route;
  batch.route_off = settings.notice_route_off;
  batch.clock = &clock;
  batch.zone = zone;
  return batch;
}

void AddAlarmNotice(PassBatch& batch, const MonitorChecksConfig& check) {
  Append(batch, check,
         ComposeNotice(batch.push.Email.AlarmContent, check, batch.clock->Now(),
                       batch.zone),
         batch.alarmText, batch.alarmItems, batch.alarms);
}

void AddRestoreNotice(PassBatch& batch, const MonitorChecksConfig& check) {
  Append(batch, check,
         ComposeNotice(batch.push.Email.RestoreContent, check,
                       batch.clock->Now(), batch.zone),
         batch.restoreText, batch.restoreItems, batch.restores);
}

void AddCertAlarmNotice(PassBatch& batch, const MonitorChecksConfig& check,
                        absl::Time expire_time, std::string_view alarm_info) {
  // Certificate alarms go into the same lists as plain alarms and nothing in the batch tells them
  // apart, so the PassKind given at dispatch must match.
  Append(batch, check,
         ComposeCertNotice(batch.push.Email.AlarmCertContent, check,
                           batch.clock->Now(), batch.zone, expire_time,
                           alarm_info),
         batch.alarmText, batch.alarmItems, batch.alarms);
}

}  // namespace monitor
