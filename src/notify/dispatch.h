// Delivering the batch of a check pass once, at its end: as mail, as alarm
// reports to the monitoring server, or not at all, as the push settings the
// pass started with say.
#ifndef MONITOR_NOTIFY_DISPATCH_H_
#define MONITOR_NOTIFY_DISPATCH_H_

#include <functional>
#include <string>

#include "core/config.h"
#include "link/client.h"
#include "notify/batch.h"

namespace monitor {

enum class PassKind {
  kHttp,  // alarms and restores, reports of type "statusCheck"
  kCert,  // certificate alarms, reports of type "certExpire"
};

// What dispatch delivers through. Both are called from the dispatching task
// and may be called by several dispatches at once.
struct Delivery {
  // Sends one mail and logs its outcome (SendMailAlarm in notify/mail.h).
  std::function<void(const MonitorPushEmailConfig& email,
                     const std::string& subject, const std::string& body)>
      send_mail;
  // The server client, or nullptr while there is none.
  std::function<link::MonitorServiceClient*()> client;
};

// Delivers `batch`. Nothing when push.enabled is false. Push type exactly
// "email": one mail per non-empty text, the alarm mail first. Exactly
// "server": one AddAlarmInfoMonitor report per non-empty text (status 1 for
// alarms, 0 for restores), the alarm report first; a failed call is logged
// at error level with its text as the whole message and the next report is
// still sent; with no client every call fails at once with the text of a
// client without a channel. Any other type sends nothing. Never fails.
void DispatchBatch(const PassBatch& batch, PassKind kind,
                   const Delivery& delivery);

// Mail through SendMailAlarm, reports through the process-wide client.
Delivery DefaultDelivery();

// DispatchBatch with the default delivery, for an HTTP and a certificate
// pass.
void DispatchHttpBatch(const PassBatch& batch);
void DispatchCertBatch(const PassBatch& batch);

}  // namespace monitor

#endif  // MONITOR_NOTIFY_DISPATCH_H_
