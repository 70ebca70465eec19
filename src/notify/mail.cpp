/*
 * Composes an HTML mail from the push settings and hands it to the SMTP client, turning the
 * outcome into log entries. SendMailAlarm wraps DeliverMail, which splits the recipients, builds
 * the message, sends it and returns the status. The helpers share no state, so what they produce
 * depends on their arguments alone.
 */
#include "notify/mail.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "log/log.h"
#include "platform/fs.h"

namespace monitor {
namespace {

// Bridges the two string view types, which may differ depending on how Abseil was built. The
// result borrows the caller's characters and copies nothing.
absl::string_view View(std::string_view text) {
  return absl::string_view(text.data(), text.size());
}

}  // namespace

std::vector<std::string> SplitRecipients(std::string_view to) {
  return absl::StrSplit(View(to), ',');
}

// With no "@", find returns npos and substr clamps it to the whole text; an "@" at index 3 keeps
// the first three characters.
std::string MailDisplayName(std::string_view from_name, std::string_view from) {
  if (!from_name.empty()) return std::string(from_name);
  return std::string(from.substr(0, from.find('@')));
}

std::string BuildMailMessage(std::string_view display_name,
                             std::string_view from, std::string_view to,
                             std::string_view subject, std::string_view body) {
  std::string message;
  const auto field = [&](std::string_view name, std::string_view value) {
    absl::StrAppendFormat(&message, "%s: %s\r\n", name, value);
  };
  field("From", absl::StrCat(View(display_name), "<", View(from), ">"));
  field("To", to);
  field("Subject", subject);
  field("Content-Type", "text/html; charset=UTF-8");
  // The empty line ends the header fields; without it the body would be read as more of them.
  message += "\r\n";
  message += body;
  return message;
}

absl::Status DeliverMail(const MonitorPushEmailConfig& email,
                         const std::string& subject, const std::string& body,
                         const SmtpLimits& limits, SmtpObserver* observer) {
  const std::vector<std::string> recipients = SplitRecipients(email.To);
  const std::string message =
      BuildMailMessage(MailDisplayName(email.FromName, email.From), email.From,
                       email.To, subject, body);
  std::optional<PlainAuth> auth =
      PlainAuth{"", email.From, email.Password, email.Host};
  const absl::Status sent =
      SendMailUsingTLS(MailServer{email.Host, email.Port}, auth, email.From,
                       recipients, message, limits, observer);
  // Runs after the send, which needs the password, and before returning on success and failure
  // alike.
  platform::WipeText(auth->password);
  return sent;
}

void SendMailAlarm(const MonitorPushEmailConfig& email,
                   const std::string& subject, const std::string& body,
                   const SmtpLimits& limits) {
  MC_LOG_INFO("开始发送邮件");
  const absl::Status sent = DeliverMail(email, subject, body, limits);
  if (!sent.ok()) {
    MC_LOG_ERROR(absl::StrCat("发送邮件失败：", sent.message()));
    return;
  }
  MC_LOG_INFO("发送邮件成功");
}

void SendMailAlarm(const MonitorPushEmailConfig& email,
                   const std::string& subject, const std::string& body) {
  SendMailAlarm(email, subject, body, SmtpLimits{});
}

}  // namespace monitor
