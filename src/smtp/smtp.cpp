/*
 * Delivers one mail over a TLS connection in strict turns of command and reply. SendMailUsingTLS
 * sets the order: Dial connects and reads the greeting, then come the greeting exchange,
 * authentication, sender, recipients, message and QUIT. Most steps go through Command, where Send
 * writes the line, ReadReply feeds received bytes to SmtpReplyParser until a whole reply is there,
 * and the reply code is compared with the expected ones. Failures come in two kinds: a failed
 * connection or unreadable reply is kept in broken_ and stops later sends and reads, while a
 * refused command leaves the session usable.
 */
#include "smtp/smtp.h"

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "log/log.h"
#include "platform/fs.h"

namespace monitor {
namespace {

// The name we give ourselves in EHLO and HELO.
constexpr char kLocalName[] = "localhost";

absl::Status ReplyError(int code, std::string_view text) {
  return absl::UnavailableError(absl::StrFormat("%03d %s", code, text));
}

// Command arguments come from the configuration; a line break in one would
// smuggle in a command of its own.
absl::Status CheckLine(std::string_view argument) {
  // Checked before anything is sent, so a bad address costs no exchange with the server. The error
  // shows the argument escaped, which keeps its own text on one line.
  if (argument.find_first_of("\r\n") != std::string_view::npos) {
    return absl::InvalidArgumentError("a line must not contain CR or LF: " +
                                      absl::CHexEscape(std::string(argument)));
  }
  return absl::OkStatus();
}

// Some servers quote the command they refuse: keep the credentials out of
// every text that may reach a log.
absl::Status Redact(const absl::Status& status, const PlainAuth& auth,
                    const std::string& response) {
  if (status.ok()) return status;
  // Views: the secrets themselves are not copied.
  std::vector<std::pair<absl::string_view, absl::string_view>> secrets = {
      {response, "[redacted]"}};
  // The whole response is replaced before the password. In the other order, a short password that
  // happens to occur inside the Base64 text would break it up, and the rest of the response would
  // no longer match.
  if (!auth.password.empty()) secrets.emplace_back(auth.password, "[redacted]");
  std::string text(status.message());
  for (const auto& secret : secrets) {
    text = absl::StrReplaceAll(text, {secret});
  }
  return absl::Status(status.code(), text);
}

struct HostAndPort {
  std::string host;  // without brackets
  std::string port;  // decimal
};

// The server as the connect step takes it: the host without one pair of
// brackets ("[::1]" gives "::1") and not empty then, the port 0 to 65535.
// Errors name the server "host:port", as the logs and the doctor have
// always shown it.
absl::StatusOr<HostAndPort> CheckServer(const MailServer& server) {
  // Quotes the host as configured, not the stripped copy: host "[]" with port 465 gives 'address
  // "[]:465": missing host'.
  const auto invalid = [&](const char* what) {
    return absl::InvalidArgumentError(
        absl::StrCat("address \"", MailServerAddress(server.host, server.port),
                     "\": ", what));
  };
  std::string host = server.host;
  // The size test comes first because front and back need a non-empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return invalid("missing host");
  if (server.port < 0 || server.port > 65535) return invalid("invalid port");
  return HostAndPort{std::move(host), absl::StrCat(server.port)};
}

}  // namespace

// Adds no brackets, unlike HostPort of the TCP dialer: "::1" and 465 give "::1:465". The text is
// for messages, not for connecting.
std::string MailServerAddress(std::string_view host, int64_t port) {
  return absl::StrFormat("%s:%d", host, port);
}

std::string PlainInitialResponse(const PlainAuth& auth) {
  // Sized once, so that no reallocation leaves a copy of the password behind.
  std::string plain;
  // The 2 is for the two NUL separators. With an empty identity, username "u" and password "p"
  // this is 4 bytes, which encode to "AHUAcA==".
  plain.reserve(auth.identity.size() + auth.username.size() +
                auth.password.size() + 2);
  plain += auth.identity;
  // Appended as a char: the string literal "\0" would count as empty and add nothing.
  plain += '\0';
  plain += auth.username;
  plain += '\0';
  plain += auth.password;
  std::string response;
  absl::Base64Escape(plain, &response);
  // Only the plain form is wiped here. The returned Base64 text still reveals the password, so the
  // caller has to wipe it, as Auth does.
  platform::WipeText(plain);
  return response;
}

// One pass that remembers the previous character and whether a line has just begun. "a\n.b"
// becomes "a\r\n..b\r\n.\r\n": the bare LF gains a CR, the dot at the line start is doubled, the
// open last line is closed and the end marker follows. An empty message gives the end marker
// alone.
std::string DotStuff(std::string_view message) {
  std::string out;
  // Room for one extra byte in 16, plus 5 for a closing CR LF and the end marker. More stuffing
  // than that only costs a reallocation.
  out.reserve(message.size() + message.size() / 16 + 5);
  bool line_start = true;
  char previous = '\0';
  for (const char c : message) {
    if (line_start && c == '.') out += '.';
    line_start = false;
    if (c == '\n') {
      if (previous != '\r') out += '\r';
      line_start = true;
    }
    out += c;
    previous = c;
  }
  // A message that stops on a CR needs just the LF. Without a finished line the end marker would
  // not stand on a line of its own, and the server would go on waiting for it.
  if (!line_start) out += previous == '\r' ? "\n" : "\r\n";
  out += ".\r\n";
  return out;
}

SmtpClient::SmtpClient(std::unique_ptr<TlsConnection> connection,
                       std::string server_name, SmtpLimits limits)
    : connection_(std::move(connection)),
      server_name_(std::move(server_name)),
      limits_(limits) {}

SmtpClient::~SmtpClient() { Close(); }

// May run more than once, as when the destructor follows Quit. Broken keeps an earlier failure, so
// later commands report what first went wrong rather than "connection closed".
void SmtpClient::Close() {
  if (connection_ != nullptr) connection_->Close();
  Broken(absl::FailedPreconditionError("connection closed")).IgnoreError();
}

// Returns the status it was given, not the one it kept, so a caller can wrap its return value in
// it. An OK status passes through and changes nothing.
absl::Status SmtpClient::Broken(absl::Status status) {
  if (broken_.ok()) broken_ = status;
  return status;
}

absl::Status SmtpClient::Send(std::string_view bytes) {
  if (!broken_.ok()) return broken_;
  const absl::Status sent =
      connection_->Write(bytes, absl::Now() + limits_.reply);
  // A failed write may have sent part of the bytes, so it ends the session: the server could take
  // a following command as the rest of this one.
  if (absl::IsDeadlineExceeded(sent)) {
    return Broken(
        absl::DeadlineExceededError("could not send to the server within " +
                                    absl::FormatDuration(limits_.reply)));
  }
  return Broken(sent);
}

// Takes lines from buffer_ until one ends a reply or the bytes run out. A multi-line reply may
// span several calls: pending_, pending_size_ and in_reply_ carry the lines so far. "250-a\r\n250
// b\r\n" gives code 250 and text "a\nb"; the code is the first line's, and later lines are not
// compared with it.
absl::StatusOr<std::optional<SmtpReply>> SmtpReplyParser::Next() {
  size_t start = 0;
  // Drops the lines taken, once per call, so that many short lines cost no
  // more than one long one.
  auto take = [&](auto result) {
    // The result has been built by now, so an error may quote a line that points into buffer_.
    // searched_ moves back by the bytes dropped, and to 0 if they reach beyond it.
    buffer_.erase(0, start);
    searched_ -= std::min(searched_, start);
    return result;
  };
  for (;;) {
    const size_t end = buffer_.find('\n', std::max(start, searched_));
    if (end == std::string::npos) {
      searched_ = buffer_.size();
      // An unfinished line counts as well, so a server that never sends LF cannot make the buffer
      // grow without end. With 65,000 bytes of earlier lines, 600 more without a line end make
      // 65,600, over the limit of 65,536.
      if (pending_size_ + (buffer_.size() - start) > kMaxReplySize) {
        return take(absl::UnavailableError("reply too long"));
      }
      return take(std::optional<SmtpReply>());
    }
    absl::string_view line(buffer_.data() + start, end - start);
    start = end + 1;
    // Counted before the CR is cut off, so a CR counts toward the limit and the LF does not.
    pending_size_ += line.size();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // "250-text" goes on, "250 text" or a bare "250" ends the reply.
    const bool digits = line.size() >= 3 && absl::ascii_isdigit(line[0]) &&
                        absl::ascii_isdigit(line[1]) &&
                        absl::ascii_isdigit(line[2]) && line[0] != '0';
    if (!digits || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return take(absl::UnavailableError(
          "malformed reply: " + absl::CHexEscape(line.substr(0, 200))));
    }
    if (pending_size_ > kMaxReplySize) {
      return take(absl::UnavailableError("reply too long"));
    }
    const int code =
        (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    const absl::string_view text =
        line.size() > 4 ? line.substr(4) : absl::string_view();
    if (!in_reply_) {
      in_reply_ = true;
      pending_.code = code;
      pending_.text = std::string(text);
    } else {
      absl::StrAppend(&pending_.text, "\n", text);
    }
    if (line.size() <= 3 || line[3] == ' ') {
      // Moving out leaves pending_ in an unspecified state, hence the fresh one. Bytes after this
      // line stay in buffer_ for the next call.
      std::optional<SmtpReply> reply = std::move(pending_);
      pending_ = SmtpReply();
      pending_size_ = 0;
      in_reply_ = false;
      return take(std::move(reply));
    }
  }
}

std::map<std::string, std::string> EhloExtensions(std::string_view text) {
  std::map<std::string, std::string> extensions;
  std::vector<absl::string_view> lines =
      absl::StrSplit(absl::string_view(text.data(), text.size()), '\n');
  // Starts at 1 because the first line is the server's own greeting text. "AUTH PLAIN LOGIN" maps
  // AUTH to "PLAIN LOGIN"; a keyword without a blank maps to an empty string.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::pair<absl::string_view, absl::string_view> ext =
        absl::StrSplit(lines[i], absl::MaxSplits(' ', 1));
    extensions[absl::AsciiStrToUpper(ext.first)] = std::string(ext.second);
  }
  return extensions;
}

absl::StatusOr<SmtpClient::Reply> SmtpClient::ReadReply() {
  if (!broken_.ok()) return broken_;
  // One deadline for the whole reply, set before the loop, so a server that trickles bytes cannot
  // extend the wait with each piece.
  const absl::Time deadline = absl::Now() + limits_.reply;
  for (;;) {
    // The parser is asked before the connection is read: an earlier read may have brought this
    // reply along, and waiting for more bytes would then time out.
    absl::StatusOr<std::optional<SmtpReply>> reply = replies_.Next();
    if (!reply.ok()) return Broken(reply.status());
    if (*reply) return std::move(**reply);
    std::string received;
    const absl::Status read = connection_->Read(received, deadline);
    if (absl::IsDeadlineExceeded(read)) {
      return Broken(
          absl::DeadlineExceededError("no reply from the server within " +
                                      absl::FormatDuration(limits_.reply)));
    }
    if (!read.ok()) return Broken(read);
    replies_.Add(received);
  }
}

absl::StatusOr<SmtpClient::Reply> SmtpClient::Command(
    std::string_view line, std::initializer_list<int> expect) {
  // A command line may carry credentials (AUTH): it goes back wiped.
  std::string wire;
  // Room for the CR LF too, so that the buffer does not move and leave an unwiped copy of the line
  // behind.
  wire.reserve(line.size() + 2);
  wire.append(line).append("\r\n");
  const absl::Status sent = Send(wire);
  platform::WipeText(wire);
  if (!sent.ok()) return sent;
  absl::StatusOr<Reply> reply = ReadReply();
  if (!reply.ok()) return reply.status();
  // An unexpected code is not passed to Broken: the reply was read whole, so both sides are still
  // in step. Hello relies on this to try HELO after a refused EHLO.
  if (std::find(expect.begin(), expect.end(), reply->code) == expect.end()) {
    return ReplyError(reply->code, reply->text);
  }
  return reply;
}

absl::Status SmtpClient::ReadGreeting() {
  absl::StatusOr<Reply> greeting = ReadReply();
  if (!greeting.ok()) return greeting.status();
  if (greeting->code != 220) return ReplyError(greeting->code, greeting->text);
  return absl::OkStatus();
}

absl::Status SmtpClient::Hello() {
  if (did_hello_) return hello_error_;
  // Set before sending, so that a failed exchange is not repeated either.
  did_hello_ = true;
  absl::StatusOr<Reply> ehlo =
      Command(absl::StrCat("EHLO ", kLocalName), {250});
  if (ehlo.ok()) {
    extensions_ = EhloExtensions(ehlo->text);
    return absl::OkStatus();
  }
  // If EHLO failed because the connection broke, Send refuses this at once and hello_error_
  // becomes that first failure. After a successful HELO extensions_ stays empty, so no extension
  // counts as offered.
  hello_error_ = Command(absl::StrCat("HELO ", kLocalName), {250}).status();
  return hello_error_;
}

// An extension offered without parameters gives an empty string, which differs from nullopt.
std::optional<std::string> SmtpClient::ExtensionParameters(
    std::string_view name) {
  if (!Hello().ok()) return std::nullopt;
  const auto it = extensions_.find(
      absl::AsciiStrToUpper(absl::string_view(name.data(), name.size())));
  if (it == extensions_.end()) return std::nullopt;
  return it->second;
}

bool SmtpClient::Extension(std::string_view name) {
  if (!Hello().ok()) return false;
  return extensions_.contains(
      absl::AsciiStrToUpper(absl::string_view(name.data(), name.size())));
}

absl::Status SmtpClient::Auth(const PlainAuth& auth) {
  // The connection is always TLS with a verified certificate for
  // server_name_; what remains is that the credentials are meant for it.
  if (auth.host != server_name_) {
    // The names must match exactly, case included. Dial passes the host without brackets, so
    // credentials for "[::1]" must name "::1".
    return absl::FailedPreconditionError(
        absl::StrCat("credentials are for host \"", auth.host, "\", not \"",
                     server_name_, "\""));
  }
  std::string response = PlainInitialResponse(auth);
  std::string command;
  // 11 is the length of "AUTH PLAIN ", so the appends do not reallocate and leave a copy of the
  // credentials.
  command.reserve(response.size() + 11);
  command.append("AUTH PLAIN ").append(response);
  // 334 is accepted here only so that it can be answered below; it does not mean success.
  absl::StatusOr<Reply> reply = Command(command, {235, 334});
  platform::WipeText(command);
  if (!reply.ok()) {
    // The response is needed to find it in the error text, so it is wiped only afterwards.
    absl::Status redacted = Redact(reply.status(), auth, response);
    platform::WipeText(response);
    return redacted;
  }
  platform::WipeText(response);
  if (reply->code == 334) {
    // PLAIN has said everything in its initial response: cancel.
    Command("*", {501}).IgnoreError();
    // The cancelling exchange leaves the session in step, so QUIT could still follow.
    return absl::UnavailableError("unexpected server challenge");
  }
  return absl::OkStatus();
}

absl::Status SmtpClient::Mail(const std::string& from) {
  if (absl::Status line = CheckLine(from); !line.ok()) return line;
  if (absl::Status hello = Hello(); !hello.ok()) return hello;
  std::string command = absl::StrCat("MAIL FROM:<", from, ">");
  // Hello has succeeded by now, so extensions_ is final and can be read directly.
  if (extensions_.contains("8BITMIME")) command += " BODY=8BITMIME";
  if (extensions_.contains("SMTPUTF8")) command += " SMTPUTF8";
  return Command(command, {250}).status();
}

// Does not run Hello itself: it counts on Mail having gone before. Code 251 also accepts the
// recipient, whose mail the server will forward.
absl::Status SmtpClient::Rcpt(const std::string& to) {
  if (absl::Status line = CheckLine(to); !line.ok()) return line;
  return Command(absl::StrCat("RCPT TO:<", to, ">"), {250, 251}).status();
}

absl::Status SmtpClient::Data(std::string_view message) {
  if (absl::Status data = Command("DATA", {354}).status(); !data.ok()) {
    return data;
  }
  // Sent without Command, which would add another CR LF after the end marker. The whole message
  // has to go out within one reply limit.
  if (absl::Status sent = Send(DotStuff(message)); !sent.ok()) return sent;
  absl::StatusOr<Reply> reply = ReadReply();
  if (!reply.ok()) return reply.status();
  if (reply->code != 250) return ReplyError(reply->code, reply->text);
  return absl::OkStatus();
}

absl::Status SmtpClient::Quit() {
  const absl::Status quit = Command("QUIT", {221}).status();
  // Closes whatever the server answered; the outcome of QUIT is still returned.
  Close();
  return quit;
}

absl::StatusOr<std::unique_ptr<SmtpClient>> Dial(const MailServer& server,
                                                 const SmtpLimits& limits) {
  absl::StatusOr<HostAndPort> checked = CheckServer(server);
  // A bad server address takes the same path as a failed connection, so both write the console
  // line. Past the check below, checked is known to hold a value.
  absl::StatusOr<std::unique_ptr<TlsConnection>> connection =
      checked.ok() ? TlsConnection::Open(checked->host, checked->port,
                                         limits.connect, limits.handshake)
                   : checked.status();
  if (!connection.ok()) {
    log::ConsoleLine("Dialing Error:", connection.status());
    return connection.status();
  }
  auto client = std::make_unique<SmtpClient>(std::move(*connection),
                                             checked->host, limits);
  // The server speaks first in SMTP, so the greeting must be taken before any command, or it would
  // be read as the reply to that command. A failure here writes no "Dialing Error" line.
  if (absl::Status greeting = client->ReadGreeting(); !greeting.ok()) {
    client->Close();
    return greeting;
  }
  return client;
}

absl::Status SendMailUsingTLS(const MailServer& server,
                              const std::optional<PlainAuth>& auth,
                              const std::string& from,
                              const std::vector<std::string>& to,
                              std::string_view message,
                              const SmtpLimits& limits,
                              SmtpObserver* observer) {
  absl::StatusOr<std::unique_ptr<SmtpClient>> dialed = Dial(server, limits);
  if (!dialed.ok()) {
    log::ConsoleLine("Create smpt client error:", dialed.status());
    if (observer != nullptr) {
      // There is no session to go on with, so the observer's answer is ignored.
      observer->Told(SmtpStep::kDial, dialed.status(), nullptr);
    }
    return dialed.status();
  }
  // Closed by its destructor on every way out.
  const std::unique_ptr<SmtpClient> client = std::move(*dialed);
  // Whether to go on after `step`, as the observer says.
  const auto go_on = [&](SmtpStep step, const absl::Status& outcome) {
    return observer == nullptr || observer->Told(step, outcome, client.get());
  };
  // The end the observer asked for.
  const auto end_here = [&] {
    // When QUIT succeeds the result is OK even though no message may have been sent: the observer
    // knows where it stopped.
    const absl::Status quit = client->Quit();
    go_on(SmtpStep::kQuit, quit);
    return quit;
  };
  // Any other step that fails ends the conversation with its error.
  const auto failed = [&](SmtpStep step, const absl::Status& error) {
    // The answer is ignored and no QUIT is sent; the client's destructor closes the connection.
    go_on(step, error);
    return error;
  };
  if (!go_on(SmtpStep::kDial, absl::OkStatus())) return end_here();

  // The greeting exchange, which looking for AUTH runs first (without
  // authentication MAIL runs it).
  if (auth.has_value() || observer != nullptr) {
    // A failed greeting exchange does not return here. Extension then gives false, which skips
    // authentication, and Mail returns the stored error, so an observer hears of it under kHello
    // and again under kMail.
    if (!go_on(SmtpStep::kHello, client->Hello())) return end_here();
  }
  if (auth.has_value() && client->Extension("AUTH")) {
    if (absl::Status authed = client->Auth(*auth); !authed.ok()) {
      log::ConsoleLine("Error during AUTH", authed);
      return failed(SmtpStep::kAuth, authed);
    }
    if (!go_on(SmtpStep::kAuth, absl::OkStatus())) return end_here();
  }
  if (absl::Status mail = client->Mail(from); !mail.ok()) {
    return failed(SmtpStep::kMail, mail);
  }
  if (!go_on(SmtpStep::kMail, absl::OkStatus())) return end_here();
  // One refused recipient stops the delivery for all of them, since DATA has not been sent yet.
  for (const std::string& recipient : to) {
    if (absl::Status rcpt = client->Rcpt(recipient); !rcpt.ok()) {
      return failed(SmtpStep::kRcpt, rcpt);
    }
    if (!go_on(SmtpStep::kRcpt, absl::OkStatus())) return end_here();
  }
  if (absl::Status data = client->Data(message); !data.ok()) {
    return failed(SmtpStep::kData, data);
  }
  if (!go_on(SmtpStep::kData, absl::OkStatus())) return end_here();
  // By now the server has answered 250 to the message, so an error returned from here does not
  // mean that the mail was refused.
  const absl::Status quit = client->Quit();
  go_on(SmtpStep::kQuit, quit);
  return quit;
}

}  // namespace monitor
