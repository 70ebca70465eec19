/*
 * Separates deciding from doing: PlanDispatch turns a batch into at most two entries, and
 * DispatchBatch walks them in order and does the sending. The batch supplies the route, while the
 * pass kind selects the report type, the alarm subject and whether restores count.
 */
#include "notify/dispatch.h"

#include <utility>

#include "log/log.h"

namespace monitor {
namespace {

service::AlarmInfoMonitor Report(
    const PassBatch& batch, int status, const char* type,
    const std::string& text,
    const std::vector<service::AlarmInfoItemMonitor>& items) {
  service::AlarmInfoMonitor report;
  report.set_sysno(batch.sys_no);
  report.set_status(status);
  report.set_alarminfo(text);
  report.set_type(type);
  for (const auto& item : items) *report.add_alarmlist() = item;
  return report;
}

}  // namespace

std::vector<PlannedDelivery> PlanDispatch(const PassBatch& batch,
                                          PassKind kind) {
  const MonitorPushConfig& push = batch.push;
  const bool http = kind == PassKind::kHttp;
  const char* type = http ? "statusCheck" : "certExpire";
  std::vector<PlannedDelivery> plan;
  const auto add = [&](bool restore) {
    // This reference holds only until the plan grows again; each call of add is finished with it
    // before the next entry is made.
    PlannedDelivery& d = plan.emplace_back();
    d.restore = restore;
    d.notices = restore ? batch.restores.size() : batch.alarms.size();
    d.text = restore ? batch.restoreText : batch.alarmText;
    switch (batch.route) {
      case NoticeRoute::kNone:
        d.why_not = batch.route_off;
        break;
      case NoticeRoute::kMail:
        d.road = PlannedDelivery::Road::kMail;
        d.subject = restore ? push.Email.RestoreSubject
                            : (http ? push.Email.AlarmSubject
                                    : push.Email.AlarmCertSubject);
        break;
      case NoticeRoute::kServer:
        d.road = PlannedDelivery::Road::kReport;
        // Status 1 stands for alarms and 0 for restores, so an HTTP pass with both sends a report
        // with 1, then one with 0.
        d.report = Report(batch, restore ? 0 : 1, type, d.text,
                          restore ? batch.restoreItems : batch.alarmItems);
        break;
    }
  };
  if (!batch.alarmText.empty()) add(false);
  // Restore notices in a certificate pass's batch get no entry.
  if (http && !batch.restoreText.empty()) add(true);
  return plan;
}

void DispatchBatch(const PassBatch& batch, PassKind kind,
                   const Delivery& delivery) {
  // The range-for keeps the returned plan alive for the whole loop, so d stays valid.
  for (const PlannedDelivery& d : PlanDispatch(batch, kind)) {
    switch (d.road) {
      case PlannedDelivery::Road::kNone:
        break;
      case PlannedDelivery::Road::kMail:
        // Calling an empty std::function throws, so without a mail function the entry is passed
        // over, with no log entry.
        if (delivery.send_mail) {
          delivery.send_mail(batch.push.Email, d.subject, d.text);
        }
        break;
      case PlannedDelivery::Road::kReport: {
        // The reply is not examined; the call carries the client's deadline
        // so that a server that never answers cannot hold the pass for ever.
        const absl::Status sent =
            delivery.client != nullptr
                ? delivery.client->AddAlarmInfoMonitor(d.report).status()
                : link::NoChannelError();
        if (!sent.ok()) MC_LOG_ERROR(sent);
        break;
      }
    }
  }
}

}  // namespace monitor
