/*
 * Starts a Python SMTP server as a child process and turns what it and the agent logger wrote into
 * values a test can compare. The server gets its certificate, key and record path as files in a
 * temporary directory and prints its port; Read then parses the record file afresh on each call.
 * The CA object changes environment variables of the whole process and puts the earlier values
 * back when destroyed. Captured text is there only after Finish, so LogEntries and ConsoleLines
 * return nothing before it.
 */
#include "smtp_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "absl/strings/escaping.h"
#include "absl/strings/str_split.h"

namespace monitor::testing {
namespace {

// Keeps an unset variable (nullopt) apart from one set to "", so that RestoreEnv can bring back
// either state.
std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void RestoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value.has_value()) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Empty pieces are skipped: the final line feed yields no extra line, and "a\n\nb" gives just "a"
// and "b".
std::vector<std::string> Lines(const std::string& text) {
  return absl::StrSplit(text, '\n', absl::SkipEmpty());
}

std::string Decode(const std::string& base64) {
  std::string text;
  if (!absl::Base64Unescape(base64, &text)) {
    throw std::runtime_error("SMTP test server: bad record field");
  }
  return text;
}

}  // namespace

// The initializer list saves both variables before the body overwrites them.
TrustedTestCa::TrustedTestCa()
    : saved_file_(GetEnv("SSL_CERT_FILE")), saved_dir_(GetEnv("SSL_CERT_DIR")) {
  setenv("SSL_CERT_FILE", dir_.Write("ca.pem", ca_.cert_pem()).c_str(), 1);
  unsetenv("SSL_CERT_DIR");
}

TrustedTestCa::~TrustedTestCa() {
  RestoreEnv("SSL_CERT_FILE", saved_file_);
  RestoreEnv("SSL_CERT_DIR", saved_dir_);
}

IssuedPem TrustedTestCa::LoopbackServer(KeyKind key) const {
  return ca_.Issue(LoopbackServerOptions(key));
}

SmtpTestServer::SmtpTestServer(const IssuedPem& identity,
                               const Options& options) {
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      MAIL_TEST_SERVER_SCRIPT,
      "--cert",
      dir_.Write("server.pem", identity.cert_pem),
      "--key",
      dir_.Write("server-key.pem", identity.key_pem),
      "--record",
      dir_.Sub("record.tsv"),
  };
  if (options.credentials.has_value()) {
    argv.insert(argv.end(), {"--user", options.credentials->first, "--password",
                             options.credentials->second});
  }
  if (!options.refuse.empty()) {
    argv.insert(argv.end(), {"--refuse", options.refuse});
  }
  process_ = std::make_unique<Subprocess>(argv);
  // The port is known only from the child's first output line, so the constructor blocks here for
  // up to 30 s.
  if (!process_->WaitForOutput("\n", std::chrono::seconds(30))) {
    throw std::runtime_error("SMTP test server did not start: " +
                             process_->err());
  }
  std::smatch match;
  // The line feed is part of the pattern, so a number still being written is not taken for the
  // whole port.
  static const std::regex kPort("port (\\d+)\n");
  if (!std::regex_search(process_->out(), match, kPort)) {
    throw std::runtime_error("SMTP test server: no port in " + process_->out());
  }
  port_ = std::stoi(match[1]);
}

SmtpTestServer::~SmtpTestServer() = default;

Received SmtpTestServer::Read() const {
  Received received;
  const std::string text = ReadFile(dir_.Sub("record.tsv"));
  for (const std::string& line : Lines(text)) {
    std::vector<std::string> f = absl::StrSplit(line, '\t');
    // Field 0 is the record kind and field 1 the connection number in plain digits; the later
    // fields are base64. A line with too few fields throws from at().
    const int conn = std::stoi(f.at(1));
    if (f[0] == "command") {
      std::string command = Decode(f.at(2));
      if (const std::string arg = Decode(f.at(3)); !arg.empty()) {
        command += " " + arg;
      }
      received.commands.push_back(command);
      received.command_conns.push_back(conn);
    } else if (f[0] == "auth") {
      received.auths.push_back({conn, Decode(f.at(2)), Decode(f.at(3)) == "1"});
    } else if (f[0] == "mail") {
      ReceivedMail mail{conn, Decode(f.at(2)), Decode(f.at(3)),
                        {},   Decode(f.at(5)), Decode(f.at(6)) == "1"};
      // Recipients share one field, joined by line feeds, so it is decoded before it is split.
      mail.recipients = absl::StrSplit(Decode(f.at(4)), '\n');
      received.mails.push_back(mail);
    }
  }
  return received;
}

CapturedOutput::CapturedOutput()
    : capture_(std::make_unique<log::LogCapture>()) {}

CapturedOutput::~CapturedOutput() {
  if (!finished_) Finish();
}

void CapturedOutput::Finish() {
  finished_ = true;
  // Both texts are copied out before reset() destroys the capture that holds them.
  out_ = capture_->text();
  err_ = capture_->console_text();
  capture_.reset();
}

std::vector<std::string> CapturedOutput::LogEntries() const {
  // time, level, caller, message; a message with line feeds goes on in the
  // lines that follow.
  static const std::regex kEntry(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d{4})\\t("
      "INFO|WARN|ERROR)\\t[^\\t]+\\t(.*)");
  std::vector<std::string> entries;
  for (const std::string& line : Lines(out_)) {
    std::smatch match;
    if (std::regex_match(line, match, kEntry)) {
      // Group 2 is the level and group 3 the message: a line with level WARN and message "disk
      // full" becomes "WARN disk full".
      entries.push_back(match[2].str() + " " + match[3].str());
    } else if (!entries.empty()) {
      entries.back() += "\n" + line;
    } else {
      // With no entry before it to continue, the line is kept under a marker, so that a comparison
      // shows it.
      entries.push_back("<not a log line> " + line);
    }
  }
  return entries;
}

std::vector<std::string> CapturedOutput::ConsoleLines() const {
  static const std::regex kLine(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)");
  std::vector<std::string> lines;
  for (const std::string& line : Lines(err_)) {
    std::smatch match;
    if (std::regex_match(line, match, kLine)) {
      lines.push_back(match[1].str());
    } else if (!lines.empty()) {
      lines.back() += "\n" + line;
    } else {
      lines.push_back("<no date> " + line);
    }
  }
  return lines;
}

}  // namespace monitor::testing
