// Alarm mail: one HTML mail holding the notices of one kind from one check
// pass, delivered over SMTP with implicit TLS and PLAIN authentication, with
// the outcome written to the agent log.
//
// The message layout is built by pure functions, tested on their own.
#ifndef MONITOR_NOTIFY_MAIL_H_
#define MONITOR_NOTIFY_MAIL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "config/config.h"
#include "smtp/smtp.h"

namespace monitor {

// Sends one mail with the settings of `email` (read at the moment of
// sending) to all its recipients. Logs "开始发送邮件", then "发送邮件成功" or
// the error entry "发送邮件失败：<error>". Returns nothing and never retries.
// Safe for concurrent use: each call has its own connection.
void SendMailAlarm(const MonitorPushEmailConfig& email,
                   const std::string& subject, const std::string& body);

// The same with other time limits than the 30 seconds per step.
void SendMailAlarm(const MonitorPushEmailConfig& email,
                   const std::string& subject, const std::string& body,
                   const SmtpLimits& limits);

// The delivery of SendMailAlarm without its log entries: the message built
// from `email` with `subject` and `body`, sent to its recipients with PLAIN
// authentication bound to its host, within `limits`. `observer`, when given,
// looks on (SmtpObserver in smtp/smtp.h; monitor-doctor --connect). Returns
// the conversation's outcome; the copy of the password it made is wiped.
absl::Status DeliverMail(const MonitorPushEmailConfig& email,
                         const std::string& subject, const std::string& body,
                         const SmtpLimits& limits,
                         SmtpObserver* observer = nullptr);

// The recipients of `to`: split at every ",", pieces untrimmed, empty pieces
// kept ("" gives one empty recipient).
std::vector<std::string> SplitRecipients(std::string_view to);

// The display name of the From field: `from_name` unless empty, else the part
// of `from` before its first "@" (all of it when it has none).
std::string MailDisplayName(std::string_view from_name, std::string_view from);

// The message: the fields From ("<name><<from>>"), To (`to` as written),
// Subject (raw UTF-8) and Content-Type ("text/html; charset=UTF-8"), each
// "Name: value\r\n", then "\r\n" and the body unchanged.
std::string BuildMailMessage(std::string_view display_name,
                             std::string_view from, std::string_view to,
                             std::string_view subject, std::string_view body);

}  // namespace monitor

#endif  // MONITOR_NOTIFY_MAIL_H_
