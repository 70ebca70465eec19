#include "notify/dispatch.h"

#include <utility>

#include "log/log.h"
#include "notify/mail.h"

namespace monitor {
namespace {

link::MonitorServiceClient& ClientOrAbsent(const Delivery& delivery) {
  if (delivery.client) {
    if (link::MonitorServiceClient* client = delivery.client()) return *client;
  }
  // A client without a channel: each call fails at once with its error.
  static auto* absent = new link::MonitorServiceClient(nullptr);
  return *absent;
}

void SendReport(const PassBatch& batch, const Delivery& delivery, int status,
                const char* type, const std::string& text,
                const std::vector<service::AlarmInfoItemMonitor>& items) {
  service::AlarmInfoMonitor report;
  report.set_sysno(batch.sys_no);
  report.set_status(status);
  report.set_alarminfo(text);
  report.set_type(type);
  for (const auto& item : items) *report.add_alarmlist() = item;
  // The reply is not examined; the call carries the client's deadline so
  // that a server that never answers cannot hold the pass for ever.
  auto reply = ClientOrAbsent(delivery).AddAlarmInfoMonitor(report);
  if (!reply.ok()) MC_LOG_ERROR(reply.status());
}

}  // namespace

void DispatchBatch(const PassBatch& batch, PassKind kind,
                   const Delivery& delivery) {
  const MonitorPushConfig& push = batch.push;
  if (!push.Enabled) return;
  const bool http = kind == PassKind::kHttp;
  if (push.Type == "email") {
    if (!delivery.send_mail) return;
    if (!batch.alarmText.empty()) {
      delivery.send_mail(
          push.Email,
          http ? push.Email.AlarmSubject : push.Email.AlarmCertSubject,
          batch.alarmText);
    }
    if (http && !batch.restoreText.empty()) {
      delivery.send_mail(push.Email, push.Email.RestoreSubject,
                         batch.restoreText);
    }
  } else if (push.Type == "server") {
    const char* type = http ? "statusCheck" : "certExpire";
    if (!batch.alarmText.empty()) {
      SendReport(batch, delivery, 1, type, batch.alarmText, batch.alarmItems);
    }
    if (http && !batch.restoreText.empty()) {
      SendReport(batch, delivery, 0, type, batch.restoreText,
                 batch.restoreItems);
    }
  }
}

Delivery DefaultDelivery() {
  Delivery delivery;
  delivery.send_mail = [](const MonitorPushEmailConfig& email,
                          const std::string& subject, const std::string& body) {
    SendMailAlarm(email, subject, body);
  };
  delivery.client = &link::ServerClient;
  return delivery;
}

void DispatchHttpBatch(const PassBatch& batch) {
  DispatchBatch(batch, PassKind::kHttp, DefaultDelivery());
}

void DispatchCertBatch(const PassBatch& batch) {
  DispatchBatch(batch, PassKind::kCert, DefaultDelivery());
}

}  // namespace monitor
