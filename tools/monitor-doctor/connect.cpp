/*
 * Meets the two peers the configuration names and reports how they answer. ConnectServer builds
 * the link credentials, opens a channel and makes one ProbeCall; ExplainLinkError puts a failure
 * into an operator's words, which ConnectServer corrects when the cause lies in the local files.
 * ConnectSmtp passes a SmtpFindings observer to DeliverMail, which calls Told after the steps of
 * the conversation and learns from its answer whether to go on. Both functions block until their
 * peer has been dealt with, and leave their results in the Report.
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
#include "smtp/smtp.h"

namespace monitor::doctor {
namespace {

// One unary call of `method` with an empty message, waited for.
grpc::Status ProbeCall(const std::shared_ptr<grpc::Channel>& channel,
                       const std::string& method) {
  // The generic stub takes the method as a plain path, so the probe needs no generated code for a
  // method the service does not define.
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  // Bounds the wait below, which has no timeout of its own: at the deadline gRPC ends the call
  // with an error status and the callback runs.
  context.set_deadline(absl::ToChronoTime(absl::Now() + link::kCallDeadline));
  // An empty message, but a message: a buffer without slices is no payload.
  grpc::Slice empty(std::string{});
  grpc::ByteBuffer request(&empty, 1), response;
  // The callback uses these locals by reference from a gRPC thread, so this function must not
  // return before the callback has stored the status.
  std::mutex mu;
  std::condition_variable done_cv;
  std::optional<grpc::Status> done;
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                 [&](grpc::Status status) {
                   // Notifying while the lock is held keeps the waiter from returning, and
                   // destroying done_cv, before notify_one is finished.
                   std::lock_guard<std::mutex> lock(mu);
                   done = std::move(status);
                   done_cv.notify_one();
                 });
  std::unique_lock<std::mutex> lock(mu);
  // The predicate covers a callback that ran before this wait began, as well as spurious wake-ups.
  done_cv.wait(lock, [&] { return done.has_value(); });
  return *done;
}

// Reports each step of the agent's own mail conversation as it ends. Without
// a test mail the conversation ends after AUTH (or after the greeting
// exchange when the server offers no AUTH), before any mail goes out.
class SmtpFindings final : public SmtpObserver {
 public:
  SmtpFindings(const MonitorPushEmailConfig& email, bool send_test_mail,
               Report& report)
      : email_(email), send_test_mail_(send_test_mail), report_(report) {}

  // Turns the end of one step into findings and answers whether the conversation should continue.
  // `session` is used only after a successful hello, when the server's extensions are known.
  bool Told(SmtpStep step, const absl::Status& outcome,
            SmtpClient* session) override {
    switch (step) {
      case SmtpStep::kDial:
        if (!outcome.ok()) {
          Error(absl::StrCat(MailServerAddress(email_.Host, email_.Port), ": ",
                             outcome.message()));
          return false;
        }
        report_.Ok(
            "smtp",
            absl::StrCat(MailServerAddress(email_.Host, email_.Port),
                         ": TLS verified for ", email_.Host, ", greeting 220"));
        return true;
      case SmtpStep::kHello:
        if (!outcome.ok()) {
          Error(absl::StrCat("EHLO and HELO refused: ", outcome.message()));
          return false;
        }
        report_.Ok("smtp", "EHLO accepted");
        ReviewExtensions(*session);
        // Without a test mail there is one more step worth seeing only if AUTH is offered; with
        // one, the conversation goes on either way.
        return send_test_mail_ || session->Extension("AUTH");
      case SmtpStep::kAuth:
        if (!outcome.ok()) {
          Error(absl::StrCat("AUTH PLAIN refused for ", email_.From, ": ",
                             outcome.message()));
          return false;
        }
        report_.Ok("smtp", "AUTH PLAIN accepted for " + email_.From);
        return send_test_mail_;
      // Success stays silent here, so that a test mail yields a single ok line, given at kQuit
      // when the whole delivery has held.
      case SmtpStep::kMail:
      case SmtpStep::kRcpt:
      case SmtpStep::kData:
        if (!outcome.ok()) {
          Error(absl::StrCat("test mail refused: ", outcome.message()));
        }
        return true;
      case SmtpStep::kQuit:
        // The step that failed has already been reported; a second finding about QUIT would only
        // repeat it.
        if (failed_) return false;
        // With no mail at stake a bad QUIT loses nothing, so it is only a warning.
        if (!send_test_mail_) {
          if (!outcome.ok()) {
            report_.Warning("smtp", absl::StrCat("QUIT: ", outcome.message()));
          }
        } else if (!outcome.ok()) {
          // As for the agent: a QUIT that fails fails the delivery.
          Error(absl::StrCat("test mail refused: ", outcome.message()));
        } else {
          report_.Ok("smtp", "test mail accepted for " + email_.To);
        }
        return false;
    }
    return false;
  }

 private:
  // For failures of the conversation itself: setting failed_ is what makes Told silent at kQuit.
  void Error(std::string text) {
    failed_ = true;
    report_.Error("smtp", std::move(text));
  }

  // What the server offers that the agent relies on.
  void ReviewExtensions(SmtpClient& session) {
    // No value means that AUTH is not offered at all; otherwise this is the list of mechanisms,
    // such as "LOGIN PLAIN".
    const std::optional<std::string> auth = session.ExtensionParameters("AUTH");
    bool plain = false;
    if (auth) {
      // Compares whole words regardless of case, so "plain" counts and "XPLAIN" does not. StrSplit
      // keeps the temporary upper-case string itself, so the pieces stay valid throughout the
      // loop.
      for (absl::string_view m :
           absl::StrSplit(absl::AsciiStrToUpper(*auth), ' ')) {
        plain = plain || m == "PLAIN";
      }
    }
    if (!auth) {
      // Going without a login matters only if a password was configured, which suggests that one
      // was expected.
      if (email_.Password.empty()) {
        report_.Ok("smtp", "AUTH not offered: mail goes without logging in");
      } else {
        report_.Warning("smtp",
                        "AUTH not offered: the password is not used and mail "
                        "goes without logging in");
      }
    } else if (plain) {
      report_.Ok("smtp", "AUTH PLAIN offered (" + *auth + ")");
    } else {
      report_.Error("smtp", "AUTH offered without PLAIN (" + *auth +
                                "): the agent logs in with PLAIN only");
    }
    for (const char* ext : {"8BITMIME", "SMTPUTF8"}) {
      if (session.Extension(ext)) {
        report_.Ok("smtp", absl::StrCat(ext, " offered"));
      } else {
        report_.Warning("smtp",
                        absl::StrCat(ext,
                                     " not offered: non-ASCII subjects and "
                                     "bodies may not arrive intact"));
      }
    }
  }

  // Held by reference, as is the report: both must outlive this observer.
  const MonitorPushEmailConfig& email_;
  const bool send_test_mail_;
  Report& report_;
  bool failed_ = false;
};

}  // namespace

// Looks for known fragments, case-sensitively, and the first match wins; the broad "alert"
// therefore comes last. ConnectServer compares the returned texts with "wrong CA" and "client
// certificate refused", so rewording those two means changing it as well.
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
  // Under TLS 1.3 the client finishes its handshake before the server has judged the client
  // certificate, so a refusal can surface as a closed or reset connection.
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
  // A reference into `loaded`, which must stay alive; its CA text and identity are also needed
  // later to explain a failure.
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
  // Either status means that a server answered the call, so the handshake is behind it.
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
    // With no usable root no server certificate could verify, so blaming the server's signer would
    // mislead.
    meaning = "tls.ca-file holds no usable certificate";
  } else if (meaning == "client certificate refused" && !loaded.identity.ok()) {
    meaning = "no usable client identity (see the tls findings)";
  }
  // The plain meaning precedes the raw error text; when none is known, the raw text stands alone
  // and "cause" is an empty string.
  Finding& f = report.Error(
      "link",
      absl::StrCat(head, ": ", meaning.empty() ? "" : meaning + ": ", error));
  f.json.emplace_back("cause", JsonString(meaning));
}

void ConnectSmtp(const Settings& settings, bool send_test_mail,
                 Report& report) {
  const MonitorPushConfig& push = settings.monitor().Push;
  const MonitorPushEmailConfig& email = push.Email;
  // The type is compared exactly, so "Email" counts as no mail server here. push.enabled is not
  // consulted.
  if (push.Type != "email" || email.Host.empty()) {
    report.Ok("smtp", "no mail server configured: nothing to connect to");
    return;
  }
  // The agent's own conversation (SendMailAlarm's): AUTH whenever it is
  // offered, the test mail built as an alarm mail is. No error text holds
  // the password (smtp/smtp.h).
  SmtpFindings findings(email, send_test_mail, report);
  // The returned status is dropped because `findings` has already reported the outcome step by
  // step.
  DeliverMail(email, "monitor-doctor test mail",
              "This test mail was sent by monitor-doctor --send-test-mail.<br>",
              SmtpLimits{}, &findings)
      .IgnoreError();
}

}  // namespace monitor::doctor
