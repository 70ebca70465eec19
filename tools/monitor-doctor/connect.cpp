/*
 * Tries the two connections the agent depends on and reports how far each one gets. The server
 * side builds the agent's credentials, opens a channel, makes one probe call and translates a
 * failure into a likely cause. The mail side walks through an SMTP session in protocol order:
 * dial, greeting, extensions, login, an optional test mail and QUIT. Each stage needs the one
 * before it, so a failed dial, greeting, login or delivery ends the walk.
 */
#include "connect.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "link/channel.h"
#include "link/client.h"
#include "link/rpc_status.h"
#include "link/tls_material.h"
#include "notify/mail.h"
#include "platform/fs.h"
#include "smtp/smtp.h"

namespace monitor::doctor {
namespace {

// One unary call of `method` with an empty message, waited for.
grpc::Status ProbeCall(const std::shared_ptr<grpc::Channel>& channel,
                       const std::string& method) {
  // The generic stub calls a method by its name alone, so the probe needs no generated code for
  // it.
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  // The deadline bounds the wait below: a server that never answers ends the call with an error
  // status instead of blocking the program.
  context.set_deadline(absl::ToChronoTime(absl::Now() + link::kCallDeadline));
  // An empty message, but a message: a buffer without slices is no payload.
  grpc::Slice empty(std::string{});
  grpc::ByteBuffer request(&empty, 1), response;
  std::mutex mu;
  std::condition_variable done_cv;
  std::optional<grpc::Status> done;
  // The call returns at once and the callback runs on a gRPC thread. Context, buffers, mutex and
  // condition variable are locals that the call still uses, so this function must not return
  // before the callback has delivered the status.
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                 [&](grpc::Status status) {
                   std::lock_guard<std::mutex> lock(mu);
                   done = std::move(status);
                   // Notifying while the lock is held matters: the waiter cannot wake, return and
                   // destroy the condition variable until the callback has let go of the mutex.
                   done_cv.notify_one();
                 });
  std::unique_lock<std::mutex> lock(mu);
  // The predicate covers a callback that finished before the wait began, as well as spurious
  // wakeups.
  done_cv.wait(lock, [&] { return done.has_value(); });
  return *done;
}

// Ends a conversation as a well-behaved client does, after a refusal as after
// success: QUIT, then close. Returns QUIT's outcome.
absl::Status EndSession(SmtpClient& smtp) {
  // Close follows whether or not QUIT succeeded, so the connection is released on either outcome.
  absl::Status quit = smtp.Quit();
  smtp.Close();
  return quit;
}

}  // namespace

// Matches on fragments of the error text, and the first match wins. The order matters: a text
// holding both "Failed to connect to remote host" and "certificate verify failed" is explained by
// the certificate, the more exact cause, and not as an unreachable server.
std::string ExplainLinkError(std::string_view error) {
  auto has = [error](std::string_view text) {
    return error.find(text) != std::string_view::npos;
  };
  if (has("certificate verify failed")) {
    return "wrong CA: the server's certificate is not signed by tls.ca-file";
  }
  if (has("not valid for tolmir-monitor")) {
    return "server certificate lacks the name tolmir-monitor";
  }
  if (has("Connection refused") || has("DNS resolution failed") ||
      has("Failed to connect to remote host")) {
    return "server unreachable";
  }
  if (has("Socket closed") || has("Connection reset") || has("alert")) {
    return "client certificate refused";
  }
  return "";
}

void ConnectServer(const Settings& settings, Report& report) {
  const MonitorPushConfig& push = settings.monitor().Push;
  if (!settings.wants_server_link) {
    report.Ok("link", "no server link configured: nothing to connect to");
    return;
  }
  // The same credentials the agent builds, identity dropped as it drops it.
  link::LoadedLinkCredentials loaded =
      link::LoadServerLinkCredentials(settings.link_files);
  // A reference into `loaded`, which must stay alive: its CA text and identity are consulted again
  // when the call has failed.
  const absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>>& credentials =
      loaded.credentials;
  if (!credentials.ok()) {
    report.Error("link", absl::StrCat("credentials cannot be built: ",
                                      credentials.status().message()));
    return;
  }
  const std::shared_ptr<grpc::Channel> channel =
      link::OpenServerChannel(push.ServerAddr, *credentials);
  const grpc::Status status = ProbeCall(channel, kProbeMethod);
  const std::string head = "server " + push.ServerAddr;
  // Unimplemented counts as success, because that answer can only follow a completed handshake.
  // Other codes go on to be explained.
  if (status.ok() || status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    report.Ok("link",
              absl::StrCat(head,
                           ": mutual TLS handshake done; a probe call "
                           "was answered (",
                           link::RpcCodeName(status.error_code()), ")"));
    return;
  }
  const std::string error(
      link::RpcError(status.error_code(), status.error_message()).message());
  std::string meaning = ExplainLinkError(error);
  // Without usable material of our own, the cause lies on this side.
  if (meaning.starts_with("wrong CA") &&
      link::UsableRootCertificates(loaded.ca_pem).empty()) {
    meaning = "tls.ca-file holds no usable certificate";
  } else if (meaning == "client certificate refused" && !loaded.identity.ok()) {
    meaning = "no usable client identity (see the tls findings)";
  }
  // An unexplained error is shown as it came, and its JSON field "cause" is then an empty string.
  Finding& f = report.Error(
      "link",
      absl::StrCat(head, ": ", meaning.empty() ? "" : meaning + ": ", error));
  f.json.emplace_back("cause", JsonString(meaning));
}

void ConnectSmtp(const Settings& settings, bool send_test_mail,
                 Report& report) {
  const MonitorPushConfig& push = settings.monitor().Push;
  const MonitorPushEmailConfig& email = push.Email;
  if (push.Type != "email" || email.Host.empty()) {
    report.Ok("smtp", "no mail server configured: nothing to connect to");
    return;
  }
  const std::string address = MailServerAddress(email.Host, email.Port);
  absl::StatusOr<std::unique_ptr<SmtpClient>> dialed =
      Dial(MailServer{email.Host, email.Port});
  if (!dialed.ok()) {
    report.Error("smtp",
                 absl::StrCat(address, ": ", dialed.status().message()));
    return;
  }
  // The client stays owned by `dialed`; this is only a shorter name for it.
  SmtpClient& smtp = **dialed;
  report.Ok("smtp", absl::StrCat(address, ": TLS verified for ", email.Host,
                                 ", greeting 220"));
  if (absl::Status hello = smtp.Hello(); !hello.ok()) {
    report.Error("smtp",
                 absl::StrCat("EHLO and HELO refused: ", hello.message()));
    EndSession(smtp).IgnoreError();
    return;
  }
  report.Ok("smtp", "EHLO accepted");

  // Nullopt means that AUTH was not offered at all, which is kept apart from AUTH offered without
  // PLAIN.
  const std::optional<std::string> auth = smtp.ExtensionParameters("AUTH");
  bool plain = false;
  if (auth) {
    // Compares whole words in upper case, so "login plain" matches through its second word while a
    // longer name that merely contains PLAIN does not.
    for (absl::string_view m :
         absl::StrSplit(absl::AsciiStrToUpper(*auth), ' ')) {
      plain = plain || m == "PLAIN";
    }
  }
  if (!auth) {
    // Without a password nothing is lost, so this is fine. With one, the operator expects a login
    // that will not take place, hence the warning.
    if (email.Password.empty()) {
      report.Ok("smtp", "AUTH not offered: mail goes without logging in");
    } else {
      report.Warning("smtp",
                     "AUTH not offered: the password is not used and mail "
                     "goes without logging in");
    }
  } else if (plain) {
    report.Ok("smtp", "AUTH PLAIN offered (" + *auth + ")");
  } else {
    report.Error("smtp", "AUTH offered without PLAIN (" + *auth +
                             "): the agent logs in with PLAIN only");
  }
  for (const char* ext : {"8BITMIME", "SMTPUTF8"}) {
    if (smtp.Extension(ext)) {
      report.Ok("smtp", absl::StrCat(ext, " offered"));
    } else {
      report.Warning("smtp",
                     absl::StrCat(ext,
                                  " not offered: non-ASCII subjects and "
                                  "bodies may not arrive intact"));
    }
  }
  if (auth) {
    // As the agent does: AUTH whenever it is offered. The error text never
    // holds the password (smtp/smtp.h).
    PlainAuth credentials{"", email.From, email.Password, email.Host};
    const absl::Status authed = smtp.Auth(credentials);
    // Wiped straight after the login and before the result is looked at, so both outcomes leave no
    // password in this object.
    platform::WipeText(credentials.password);
    if (authed.ok()) {
      report.Ok("smtp", "AUTH PLAIN accepted for " + email.From);
    } else {
      report.Error("smtp", absl::StrCat("AUTH PLAIN refused for ", email.From,
                                        ": ", authed.message()));
      EndSession(smtp).IgnoreError();
      return;
    }
  }
  if (send_test_mail) {
    const std::vector<std::string> to = SplitRecipients(email.To);
    absl::Status sent = smtp.Mail(email.From);
    // `sent` keeps the first failure: the loop stops at the first refused recipient, and the
    // message is handed over only if the sender and the recipients were accepted.
    for (size_t i = 0; sent.ok() && i < to.size(); ++i) sent = smtp.Rcpt(to[i]);
    if (sent.ok()) {
      sent = smtp.Data(BuildMailMessage(
          MailDisplayName(email.FromName, email.From), email.From, email.To,
          "monitor-doctor test mail",
          "This test mail was sent by monitor-doctor --send-test-mail.<br>"));
    }
    if (!sent.ok()) {
      report.Error("smtp", absl::StrCat("test mail refused: ", sent.message()));
      EndSession(smtp).IgnoreError();
      return;
    }
    // As the agent: a QUIT that fails fails the delivery.
    if (absl::Status quit = EndSession(smtp); !quit.ok()) {
      report.Error("smtp", absl::StrCat("test mail refused: ", quit.message()));
    } else {
      report.Ok("smtp", "test mail accepted for " + email.To);
    }
    // EndSession has already run on this path, so returning here keeps QUIT from being sent twice.
    return;
  }
  // No mail was at stake on this path, so a failed QUIT is only a warning here.
  if (absl::Status quit = EndSession(smtp); !quit.ok()) {
    report.Warning("smtp", absl::StrCat("QUIT: ", quit.message()));
  }
}

}  // namespace monitor::doctor
