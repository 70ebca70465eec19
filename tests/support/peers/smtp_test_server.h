// What the mail tests of several rooms share: a test CA the process trusts,
// the real SMTP server (aiosmtpd, run by Debian's /usr/bin/python3), and the
// captured log entries and console lines.
#ifndef MONITOR_TESTS_SUPPORT_PEERS_SMTP_TEST_SERVER_H_
#define MONITOR_TESTS_SUPPORT_PEERS_SMTP_TEST_SERVER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/capture.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace monitor::testing {

// A fresh CA, trusted through SSL_CERT_FILE (and SSL_CERT_DIR unset) while
// the object lives; the variables are restored by the destructor.
class TrustedTestCa {
 public:
  TrustedTestCa();
  ~TrustedTestCa();
  TrustedTestCa(const TrustedTestCa&) = delete;
  TrustedTestCa& operator=(const TrustedTestCa&) = delete;

  const TestCa& ca() const { return ca_; }
  // A server certificate for 127.0.0.1 and localhost.
  IssuedPem LoopbackServer(KeyKind key = KeyKind::kEcP256) const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  TestCa ca_{"mail test CA"};
  std::optional<std::string> saved_file_, saved_dir_;
};

// What the real server received, in order.
struct ReceivedMail {
  int conn = 0;
  std::string from;
  std::string options;  // MAIL parameters joined by " "
  std::vector<std::string> recipients;
  std::string content;  // the message after un-stuffing
  bool authenticated = false;
};
struct ReceivedAuth {
  int conn = 0;
  std::string login;
  bool accepted = false;
};
struct Received {
  std::vector<std::string> commands;  // "VERB argument", all connections
  std::vector<int> command_conns;     // the connection of each command
  std::vector<ReceivedAuth> auths;
  std::vector<ReceivedMail> mails;
};

// aiosmtpd on 127.0.0.1, implicit TLS, 8BITMIME and SMTPUTF8 offered.
// Stopped (killed) by the destructor.
class SmtpTestServer {
 public:
  struct Options {
    // Offer AUTH and accept only this login and password; without them
    // AUTH is not offered.
    std::optional<std::pair<std::string, std::string>> credentials;
    std::string refuse;  // refuse recipients containing this text
  };
  // Throws std::runtime_error when the server does not come up.
  SmtpTestServer(const IssuedPem& identity, const Options& options);
  ~SmtpTestServer();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  Received Read() const;

 private:
  TempDir dir_;
  std::unique_ptr<Subprocess> process_;
  int port_ = 0;
};

// What the agent logger writes while it lives: its lines, as standard output
// gets them, and the console lines, as standard error gets them.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  // Stops capturing; call once.
  void Finish();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Each log line of out() as "LEVEL message"; the message may span lines.
  std::vector<std::string> LogEntries() const;
  // Each line of err() without its date and time, which must be there.
  std::vector<std::string> ConsoleLines() const;

 private:
  bool finished_ = false;
  std::unique_ptr<log::LogCapture> capture_;
  std::string out_, err_;
};

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_PEERS_SMTP_TEST_SERVER_H_
