// A small SMTP client for implicit TLS (TLS from the first byte, as on port
// 465) with PLAIN authentication: just the conversation that delivers one
// alarm mail, with every wait bounded.
//
// Errors from an SMTP reply read "<code> <reply text>" (the lines of a
// multi-line reply joined by "\n"); errors of the connection say what
// failed. No error text ever holds the password.
#ifndef MONITOR_SMTP_SMTP_H_
#define MONITOR_SMTP_SMTP_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "smtp/tls_connection.h"

namespace monitor {

// The mail server as configured: its host (a name or an IP address, perhaps
// in brackets) and its port.
struct MailServer {
  std::string host;
  int64_t port = 0;
};

// The server address "host:port", as errors and messages name the server.
std::string MailServerAddress(std::string_view host, int64_t port);

// How long each step may take. A server that stops answering fails the step
// once its limit has passed.
struct SmtpLimits {
  absl::Duration connect = absl::Seconds(30);    // TCP connection
  absl::Duration handshake = absl::Seconds(30);  // TLS handshake
  absl::Duration reply = absl::Seconds(30);      // sending one command or the
                                                 // message, and each reply
};

// PLAIN authentication (RFC 4616), bound to the server `host`: the
// credentials go out only on a TLS connection to a server of that name.
struct PlainAuth {
  std::string identity;  // authorization identity; empty to act as username
  std::string username;
  std::string password;
  std::string host;
};

// The Base64 initial response of PLAIN: identity, NUL, username, NUL,
// password.
std::string PlainInitialResponse(const PlainAuth& auth);

// The message as sent after DATA: every line ended by CR LF (a bare line feed
// becomes CR LF), a line starting with "." gets a second ".", and the end
// marker ".\r\n" follows, after a CR LF when the message does not end a
// line.
std::string DotStuff(std::string_view message);

// One SMTP reply: its code and the texts of its lines joined by "\n".
struct SmtpReply {
  int code = 0;
  std::string text;
};

// Splits the bytes a server sends into replies, as they arrive in pieces of
// any size. A line is "ddd text", "ddd-text" (more lines follow) or a bare
// "ddd", ended by LF or CR LF; the code's first digit is not 0. Work per call
// is bounded by the bytes added since the last, so a server that sends one
// byte at a time costs no more than one that sends all at once.
class SmtpReplyParser {
 public:
  // A reply longer than this (its lines without the line ends) is not an
  // SMTP reply.
  static constexpr size_t kMaxReplySize = 64 * 1024;

  void Add(std::string_view bytes) { buffer_.append(bytes); }

  // The next whole reply, or nullopt until it has arrived. An error for a
  // malformed line or a reply longer than kMaxReplySize, whole or not; the
  // stream cannot be read on after one.
  absl::StatusOr<std::optional<SmtpReply>> Next();

 private:
  std::string buffer_;   // received, not yet taken
  size_t searched_ = 0;  // bytes of buffer_ known to hold no line end
  SmtpReply pending_;    // the lines so far of a reply that goes on
  size_t pending_size_ = 0;
  bool in_reply_ = false;
};

// The extensions an EHLO reply's text offers: each line after the first is a
// keyword, perhaps with parameters after a blank. Keywords are upper-cased;
// a keyword given twice keeps its last parameters.
std::map<std::string, std::string> EhloExtensions(std::string_view text);

// One SMTP session on a connected TLS connection. Not safe for concurrent
// use; each delivery makes its own. The connection is closed on destruction.
class SmtpClient {
 public:
  // Takes over `connection`, on which the greeting has not yet been read.
  // `server_name` is the server's host name, to which authentication is
  // bound.
  SmtpClient(std::unique_ptr<TlsConnection> connection, std::string server_name,
             SmtpLimits limits);
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // Reads the server's greeting, which must carry code 220.
  absl::Status ReadGreeting();

  // The greeting exchange, run once: "EHLO localhost", or "HELO localhost"
  // when EHLO is refused. Later calls return the first outcome.
  absl::Status Hello();

  // Whether the server offers the extension `name` (case-insensitive).
  // Runs Hello first; false when that failed.
  bool Extension(std::string_view name);

  // The parameters the server gave with the extension `name` (for AUTH, the
  // mechanisms: "PLAIN LOGIN"), as written; nullopt when not offered. Runs
  // Hello first.
  std::optional<std::string> ExtensionParameters(std::string_view name);

  // "AUTH PLAIN <initial response>", reply 235. Refuses, sending nothing,
  // when `auth` is bound to another host than this server.
  absl::Status Auth(const PlainAuth& auth);

  // "MAIL FROM:<from>", with " BODY=8BITMIME" and " SMTPUTF8" when offered;
  // reply 250. Fails with the error of the greeting exchange if it failed.
  absl::Status Mail(const std::string& from);

  // "RCPT TO:<to>"; reply 250 or 251.
  absl::Status Rcpt(const std::string& to);

  // "DATA" (reply 354), the dot-stuffed message and "." (reply 250).
  absl::Status Data(std::string_view message);

  // "QUIT"; reply 221.
  absl::Status Quit();

  // Closes the connection; every later command fails.
  void Close();

 private:
  using Reply = SmtpReply;

  absl::Status Send(std::string_view bytes);
  absl::StatusOr<Reply> ReadReply();
  // Sends `line` and CR LF, then reads the reply; an error unless its code
  // is one of `expect`.
  absl::StatusOr<Reply> Command(std::string_view line,
                                std::initializer_list<int> expect);
  // Keeps the first failure of the connection: a session out of step
  // with its server cannot go on.
  absl::Status Broken(absl::Status status);

  std::unique_ptr<TlsConnection> connection_;
  std::string server_name_;
  SmtpLimits limits_;
  SmtpReplyParser replies_;
  absl::Status broken_;
  bool did_hello_ = false;
  absl::Status hello_error_;
  std::map<std::string, std::string> extensions_;  // upper-case keywords
};

// Opens a TCP connection to `server`, runs the TLS handshake with the host
// as server name and reads the greeting. A host in brackets is taken without
// them; an empty host fails with 'address "<host>:<port>": missing host'
// (MailServerAddress), a port outside 0 to 65535 with '...: invalid port'.
// Those errors and a failed connection or handshake also write the console
// line "Dialing Error: <error>".
absl::StatusOr<std::unique_ptr<SmtpClient>> Dial(const MailServer& server,
                                                 const SmtpLimits& limits = {});

// The steps of one conversation of SendMailUsingTLS, in order. kHello is
// the greeting exchange (EHLO, or HELO when EHLO is refused); kRcpt comes
// once per recipient.
enum class SmtpStep { kDial, kHello, kAuth, kMail, kRcpt, kData, kQuit };

// Looks on at one conversation of SendMailUsingTLS, as monitor-doctor
// --connect does: told how each step ended, it may end the conversation
// after any step that succeeded, and the conversation then ends with QUIT
// (told too). A step that fails still ends the conversation with its error,
// save the greeting exchange, after which it goes on without authenticating
// unless the observer ends it.
class SmtpObserver {
 public:
  virtual ~SmtpObserver() = default;

  // `session` is the conversation's client, for what the server offers
  // (Extension, ExtensionParameters); null when Dial failed. Returns
  // whether to go on; the answer counts only after a step that succeeded
  // or the greeting exchange, and not after QUIT.
  virtual bool Told(SmtpStep step, const absl::Status& outcome,
                    SmtpClient* session) = 0;
};

// Delivers `message` from `from` to `to` (in that order) on a new connection
// to `server`, authenticating with `auth` when given and the server offers
// AUTH. Stops at the first failure, closes the connection on every path, and
// fails when any step, QUIT included, fails. Writes the console line
// "Create smpt client error: <error>" when Dial fails and "Error during AUTH
// <error>" when authentication fails. `observer`, when given, is told of
// every step and may end the conversation early (SmtpObserver); the
// conversation is the same with one as without.
absl::Status SendMailUsingTLS(const MailServer& server,
                              const std::optional<PlainAuth>& auth,
                              const std::string& from,
                              const std::vector<std::string>& to,
                              std::string_view message,
                              const SmtpLimits& limits = {},
                              SmtpObserver* observer = nullptr);

}  // namespace monitor

#endif  // MONITOR_SMTP_SMTP_H_
