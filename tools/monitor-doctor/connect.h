// --connect: a mutual-TLS handshake and one harmless call with the
// monitoring server, and a conversation with the SMTP server that sends no
// mail unless asked to.
#ifndef MONITOR_TOOLS_DOCTOR_CONNECT_H_
#define MONITOR_TOOLS_DOCTOR_CONNECT_H_

#include <string>
#include <string_view>

#include "config/settings.h"
#include "report.h"

namespace monitor::doctor {

// The method the probe call asks for. The service has no such method, so a
// server that accepted the client answers Unimplemented and records nothing.
inline constexpr char kProbeMethod[] = "/service.MonitorService/DoctorProbe";

// What an error text of a failed call means for an operator, or empty.
std::string ExplainLinkError(std::string_view error);

void ConnectServer(const Settings& settings, Report& report);

// With `send_test_mail`, one test mail to the configured recipients.
void ConnectSmtp(const Settings& settings, bool send_test_mail, Report& report);

}  // namespace monitor::doctor

#endif  // MONITOR_TOOLS_DOCTOR_CONNECT_H_
