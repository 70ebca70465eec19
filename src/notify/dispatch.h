// Delivering the batch of a check pass once, at its end: as mail, as alarm
// reports to the monitoring server, or not at all, as the push settings the
// pass started with say. What a dispatch would do is a plan of its own
// (PlanDispatch), which DispatchBatch carries out and monitor-doctor prints.
#ifndef MONITOR_NOTIFY_DISPATCH_H_
#define MONITOR_NOTIFY_DISPATCH_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "api/service.pb.h"
#include "config/config.h"
#include "link/client.h"
#include "notify/batch.h"

namespace monitor {

enum class PassKind {
  kHttp,  // alarms and restores, reports of type "statusCheck"
  kCert,  // certificate alarms, reports of type "certExpire"
};

// How one kind of notice of a pass leaves it: one per kind that has notices,
// alarms (or certificate alarms) first, then restores.
struct PlannedDelivery {
  enum class Road {
    kNone,    // push.enabled is false, or the push type sends nothing
    kMail,    // one mail
    kReport,  // one AddAlarmInfoMonitor report
  };
  bool restore = false;  // the restore notices, else the alarm notices
  size_t notices = 0;
  std::string text;  // the notices joined, each followed by "<br>"
  Road road = Road::kNone;
  // kNone: why, "push.enabled is false" or "push type \"<type>\" sends
  // nothing".
  std::string why_not;
  std::string subject;               // kMail
  service::AlarmInfoMonitor report;  // kReport, as it will be sent
};

// What dispatching `batch` does, in order. Pure.
std::vector<PlannedDelivery> PlanDispatch(const PassBatch& batch,
                                          PassKind kind);

// Sends one mail and logs its outcome (SendMailAlarm in notify/mail.h).
using SendMail =
    std::function<void(const MonitorPushEmailConfig& email,
                       const std::string& subject, const std::string& body)>;

// What dispatch delivers through. Both may be used by several dispatches at
// once.
struct Delivery {
  SendMail send_mail;                            // none: mail goes nowhere
  link::MonitorServiceClient* client = nullptr;  // none: reports fail at once
};

// Delivers `batch` as PlanDispatch says: each mail through send_mail, each
// report through the client. A failed report is logged at error level with
// its text as the whole message and the next one is still sent; without a
// client every report fails at once with the text of a client without a
// channel. Never fails.
void DispatchBatch(const PassBatch& batch, PassKind kind,
                   const Delivery& delivery);

}  // namespace monitor

#endif  // MONITOR_NOTIFY_DISPATCH_H_
