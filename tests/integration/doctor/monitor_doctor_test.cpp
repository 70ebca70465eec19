// monitor-doctor run as an operator runs it, on base directories made by each
// test, with real peers on loopback: a MonitorService server over mutual
// TLS, aiosmtpd over implicit TLS and HTTP endpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "check_endpoints.h"
#include "smtp_test_server.h"
#include "recording_server.h"
#include "server_link_fixture.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace monitor {
namespace {

using ::monitor::link::testing::RecordingServer;
using ::monitor::link::testing::WriteLinkFiles;
using ::monitor::testing::CheckEndpoints;
using ::monitor::testing::IssueClient;
using ::monitor::testing::IssuedPem;
using ::monitor::testing::IssueOptions;
using ::monitor::testing::ListDir;
using ::monitor::testing::ProcessResult;
using ::monitor::testing::RunProcess;
using ::monitor::testing::SmtpTestServer;
using ::monitor::testing::TempDir;
using ::monitor::testing::TestCa;
using ::monitor::testing::TrustedTestCa;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the binary under test once as a child process and returns its output, error text and exit
// code. Options follow --base as separate argv entries, so they need no shell quoting. The
// no_proxy entry keeps the loopback peers of these tests from being sought through a proxy that
// the machine may have set.
ProcessResult Doctor(const TempDir& base,
                     std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {MONITOR_DOCTOR_PATH, "--base", base.path()};
  argv.insert(argv.end(), options.begin(), options.end());
  return RunProcess(argv, {{"no_proxy", "127.0.0.1,localhost"}});
}

// SkipEmpty drops blank lines and the empty piece after the final newline, so an index in the
// result is not a line number of the output, and a match on the whole list counts non-blank lines
// only.
std::vector<std::string> Lines(const std::string& text) {
  return absl::StrSplit(text, '\n', absl::SkipEmpty());
}

// A finding line: its mark, then the text somewhere after it.
auto Finding(const std::string& mark, const std::string& text) {
  // The space after the mark makes it a whole word and holds however far the mark is padded, as in
  // "ok      link". The text may stand anywhere in the line, so the area column between the two
  // stays unchecked.
  return AllOf(StartsWith(mark + " "), HasSubstr(text));
}

// Seconds since the epoch, for certificate validity dates. A negative count lies in the past: -2
// gives now minus 172800. A day is a flat 86400 seconds, and the LL suffix makes the product
// 64-bit.
long long DaysFromNow(int days) {
  return static_cast<long long>(std::time(nullptr)) + days * 86400LL;
}

// The text ends inside monitor.push, whose keys are indented by four spaces. A caller can
// therefore append more push keys at four spaces, or go back to monitor with a key at two, as the
// --once test does. The address is quoted because it contains a colon.
std::string LinkConfig(const std::string& server_addr) {
  return absl::StrCat(
      "monitor:\n"
      "  sys-no: S1\n"
      "  push:\n"
      "    enabled: true\n"
      "    type: server\n"
      "    server-addr: \"",
      server_addr, "\"\n");
}

// The numbers beside the YAML lines are the ones the findings must report, so adding or moving a
// line there means changing the expectations too. The misspelt keys sit at different depths:
// directly under monitor, in the email block and in a list item.
TEST(MonitorDoctorTest, UnknownKeysGetTheirLineAndTheNearestKnownKey) {
  TempDir base;
  base.Write("config.yaml",
             "monitor:\n"                           // 1
             "  os-check-enable: true\n"            // 2
             "  push:\n"                            // 3
             "    enabled: false\n"                 // 4
             "    email:\n"                         // 5
             "      pasword: x\n"                   // 6
             "  checks:\n"                          // 7
             "    - name: web\n"                    // 8
             "      uri: http://127.0.0.1:9/\n"     // 9
             "      respons: ok\n"                  // 10
             "  tsak:\n"                            // 11
             "    basic-cron: \"* * * * * *\"\n");  // 12
  // Without --connect or --once the addresses in the file only have to be read; nothing has to
  // listen on port 9.
  const ProcessResult r = Doctor(base);
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_THAT(lines, Contains(Finding("warning",
                                      "line 2: unknown key "
                                      "os-check-enable (did you mean "
                                      "os-check-enabled?)")));
  EXPECT_THAT(lines, Contains(Finding("warning",
                                      "line 6: unknown key pasword "
                                      "(did you mean password?)")));
  EXPECT_THAT(lines, Contains(Finding("warning",
                                      "line 10: unknown key respons "
                                      "(did you mean response?)")));
  EXPECT_THAT(lines, Contains(Finding("warning",
                                      "line 11: unknown key tsak "
                                      "(did you mean task?)")));
  // Keys under an unknown key are not listed on their own.
  EXPECT_THAT(r.out, Not(HasSubstr("line 12")));
  // The misspelt switch leaves the effective setting at its default.
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("monitor.os-check-enabled"),
                                    HasSubstr("false"))));
  EXPECT_EQ(r.exit_code, 0) << r.out;  // ignored keys are warnings
}

// Suggestions come only from the keys of the place where the key stands, and
// only when one is close: a key that belongs elsewhere, or resembles
// nothing, is named without a guess.
TEST(MonitorDoctorTest, KeysWithoutACloseNeighbourGetNoSuggestion) {
  TempDir base;
  base.Write("config.yaml",
             "monitor:\n"           // 1
             "  Monitor: x\n"       // 2
             "  push:\n"            // 3
             "    host: smtp\n"     // 4
             "    TYPE: email\n"    // 5
             "    enabeld: no\n");  // 6
  const ProcessResult r = Doctor(base);
  const std::vector<std::string> lines = Lines(r.out);
  // EndsWith is what proves the missing suggestion: a substring match would also accept a line
  // that goes on with "(did you mean ...".
  EXPECT_THAT(lines, Contains(AllOf(
                         StartsWith("warning "),
                         ::testing::EndsWith("line 2: unknown key Monitor"))));
  EXPECT_THAT(lines,
              Contains(AllOf(StartsWith("warning "),
                             ::testing::EndsWith("line 4: unknown key host"))));
  // Letter case and a swap of two letters are near misses.
  EXPECT_THAT(lines, Contains(Finding("warning",
                                      "line 5: unknown key TYPE (did you "
                                      "mean type?)")));
  EXPECT_THAT(lines, Contains(Finding("warning",
                                      "line 6: unknown key enabeld (did you "
                                      "mean enabled?)")));
  // A suggestion ends in "?)", so the question mark limits these two checks to guesses. The bare
  // key names may appear elsewhere in the output, for instance in the list of settings.
  EXPECT_THAT(r.out, Not(HasSubstr("sys-no?")));
  EXPECT_THAT(r.out, Not(HasSubstr("tls?")));

  // In JSON the suggestion is there only where there is one.
  const ProcessResult json = Doctor(base, {"--json"});
  // The closing brace straight after the path shows that the object ends there, with no suggestion
  // member. The match depends on the order and spacing of the JSON members.
  EXPECT_THAT(json.out,
              HasSubstr("\"message\": \"line 4: unknown key host\", "
                        "\"line\": 4, \"path\": \"monitor.push.host\"}"));
  EXPECT_THAT(json.out, HasSubstr("\"path\": \"monitor.push.TYPE\", "
                                  "\"suggestion\": \"type\"}"));
}

// One schedule of each kind: five fields where six are needed, a valid one with its own time zone,
// and six fields with a value out of range, as seconds stop at 59. How serious a rejected schedule
// is depends on whether its job is in use.
TEST(MonitorDoctorTest, SchedulesShowTheirNextFiringsOrWhyTheyAreRejected) {
  TempDir base;
  base.Write("config.yaml",
             "monitor:\n"
             "  task:\n"
             "    check-http-cron: \"*/5 * * * *\"\n"
             "    check-cert-cron: \"TZ=UTC 0 0 9 * * MON-FRI\"\n"
             "    basic-cron: \"61 * * * * *\"\n"
             "  checks:\n"
             "    - name: web\n"
             "      uri: http://127.0.0.1:9/\n");
  const ProcessResult r = Doctor(base);
  const std::vector<std::string> lines = Lines(r.out);
  // The checks run, so their idle job is an error.
  EXPECT_THAT(lines, Contains(Finding("error",
                                      "check-http-cron \"*/5 * * * *\" "
                                      "rejected: expected 6 fields")));
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("error"),
                                    HasSubstr("(the job would stay idle)"))));
  // Metrics are off: a rejected metric schedule only warns.
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("warning "),
                                    HasSubstr("basic-cron \"61 * * * * *\" "
                                              "rejected: "),
                                    HasSubstr("(the job is not in use)"))));
  // Three weekday mornings at 09:00 UTC.
  bool found = false;
  // Looks for the one finding that lists firing times. The dates depend on the day of the run, so
  // the loop checks their form and weekday and not fixed values.
  for (const std::string& line : lines) {
    // Both conditions are needed: other schedules have findings too, and this key may also be
    // named on a line that is not an ok finding.
    if (!line.starts_with("ok ") || !absl::StrContains(line, "check-cert-cron"))
      continue;
    found = true;
    // The 7 is the length of ": next ", so the cut starts at the first time. It has to change
    // together with that label.
    const std::vector<std::string> times =
        absl::StrSplit(line.substr(line.find(": next ") + 7), ", ");
    // An ASSERT leaves the test at once, so a wrong count is reported with the whole line and the
    // times are not looked at.
    ASSERT_EQ(times.size(), 3u) << line;
    for (const std::string& t : times) {
      // MatchesRegex must match the whole string, so text left over after the last time would fail
      // here. The hour is fixed because the schedule carries TZ=UTC, whatever zone the machine
      // uses.
      EXPECT_THAT(t, ::testing::MatchesRegex("[0-9-]+T09:00:00Z")) << line;
      std::tm tm{};
      // strptime returns null when the text does not fit the format, and tm would then be unfit
      // for the weekday check. The Z is matched as a plain letter and sets no zone.
      ASSERT_NE(strptime(t.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
      // timegm takes the fields as UTC. mktime would take them as local time and could move the
      // moment to a neighbouring day, and so to another weekday.
      const time_t when = timegm(&tm);
      std::tm utc{};
      gmtime_r(&when, &utc);
      // tm_wday counts from Sunday as 0, so Monday to Friday is 1 to 5. On a Thursday afternoon,
      // for example, the three firings are Friday, Monday and Tuesday: 5, 1 and 2.
      EXPECT_TRUE(utc.tm_wday >= 1 && utc.tm_wday <= 5) << t;
    }
  }
  // Without this flag the loop would pass silently when no line matched at all.
  EXPECT_TRUE(found) << r.out;
  // The rejected check-http-cron causes the 1. The rejected basic-cron is a warning, which would
  // have left the status at 0.
  EXPECT_EQ(r.exit_code, 1);
}

// The certificate of one client is stored with the key of another. Both come from the same CA and
// both files are well formed, so the pairing is the only thing wrong.
TEST(MonitorDoctorTest, AKeyThatDoesNotMatchItsCertificateIsAnError) {
  TestCa ca("doctor CA");
  const IssuedPem client = IssueClient(ca);
  const IssuedPem other = IssueClient(ca);
  TempDir base;
  // No server is started for this address and --connect is not given, so the findings below come
  // from the files alone.
  base.Write("config.yaml", LinkConfig("127.0.0.1:1"));
  WriteLinkFiles(base, ca.cert_pem(), {client.cert_pem, other.key_pem});
  const ProcessResult r = Doctor(base);
  EXPECT_THAT(Lines(r.out),
              Contains(Finding("error",
                               "client identity refused: client private key "
                               "does not match the certificate's public key")));
  // The signature check stands apart from the key check: the certificate really was issued by this
  // CA, and a mismatched key must not hide that.
  EXPECT_THAT(
      Lines(r.out),
      Contains(Finding("ok", "tls.ca-file signs the client certificate")));
  // PEM key blocks carry this text in capitals. The match is case-sensitive, so the finding's own
  // words "client private key" do not trip it, while key material on either stream would.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_EQ(r.exit_code, 1);
}

// The validity period is the only thing wrong with this certificate: its CA and its key are right,
// so the other findings on the link files must stay ok next to the error.
TEST(MonitorDoctorTest, AnExpiredClientCertificateIsAnError) {
  TestCa ca("doctor CA");
  IssueOptions options;
  options.common_name = "monitor-client";
  options.dns_names = {};
  options.server = false;
  // The start lies before the end, so the certificate was valid for about four weeks and has
  // expired, rather than having an impossible period.
  options.not_before = DaysFromNow(-30);
  // The extra hour puts the expiry 49 hours back, clear of the 48-hour boundary. In whole days
  // that is 2, the number the finding must show, and the seconds the test takes cannot change it.
  options.not_after = DaysFromNow(-2) - 3600;
  const IssuedPem expired = ca.Issue(options);
  TempDir base;
  base.Write("config.yaml", LinkConfig("127.0.0.1:1"));
  WriteLinkFiles(base, ca.cert_pem(), expired);
  const ProcessResult r = Doctor(base);
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_THAT(lines,
              Contains(AllOf(StartsWith("error "),
                             HasSubstr("client certificate CN=monitor-client "
                                       "expired on "),
                             HasSubstr("(2 days ago), issued by "
                                       "CN=doctor CA"))));
  // The rest of the material is sound, and said so.
  EXPECT_THAT(lines, Contains(Finding("ok",
                                      "the private key matches the "
                                      "client certificate")));
  EXPECT_THAT(lines, Contains(Finding("ok", "CA CN=doctor CA valid from")));
  EXPECT_EQ(r.exit_code, 1);
}

// --connect against a real server, each fault as the operator sees it.
TEST(MonitorDoctorTest, ConnectNamesWhatFailsInTheMutualTlsHandshake) {
  TestCa ca("doctor CA");
  TestCa rogue("rogue CA");
  const IssuedPem client = IssueClient(ca);
  // Issued below by the trusted CA, so only the name is wrong. Otherwise this case could not be
  // told from the wrong CA case.
  IssueOptions wrong_name;
  wrong_name.common_name = "monitor.example";
  wrong_name.dns_names = {"monitor.example"};
  struct Case {
    const char* name;
    IssuedPem server;
    std::string client_ca;
    const char* expected;  // an ok or an error finding
  };
  // The base directory is alike in every case, with the same client pair and the same CA file;
  // only the server side varies. A server certificate from the rogue CA fails at the client, and
  // so does one with another name. A server that trusts only the rogue CA for its clients refuses
  // the client's certificate instead.
  const Case cases[] = {
      {"sound", ca.Issue({}), ca.cert_pem(),
       "ok      link     server 127.0.0.1:"},
      {"wrong CA", rogue.Issue({}), ca.cert_pem(), "wrong CA: "},
      {"wrong name", ca.Issue(wrong_name), ca.cert_pem(),
       "server certificate lacks the name tolmir-monitor: "},
      {"client refused", ca.Issue({}), rogue.cert_pem(),
       "client certificate refused: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since its certificate and client CA are fixed when it starts. It
    // has to be running before config.yaml is written, because the config takes the address from
    // it.
    std::unique_ptr<RecordingServer> server =
        RecordingServer::Start({.cert_pem = c.server.cert_pem,
                                .key_pem = c.server.key_pem,
                                .client_ca_pem = c.client_ca});
    ASSERT_NE(server, nullptr);
    TempDir base;
    base.Write("config.yaml", LinkConfig(server->address()));
    WriteLinkFiles(base, ca.cert_pem(), client);
    const ProcessResult r = Doctor(base, {"--connect"});
    const std::vector<std::string> lines = Lines(r.out);
    // The sound case expects a gRPC error status as proof of success: Unimplemented can come only
    // from a peer that took the call, so the handshake in both directions was complete.
    if (std::string(c.name) == "sound") {
      EXPECT_THAT(lines, Contains(AllOf(StartsWith(c.expected),
                                        HasSubstr("mutual TLS handshake done; "
                                                  "a probe call was answered "
                                                  "(Unimplemented)"))));
      EXPECT_EQ(r.exit_code, 0) << r.out;
    } else {
      // The error must carry two things: the plain explanation from the table and the raw RPC
      // error text. Unavailable is the gRPC code for a connection that could not be made, so it is
      // alike in these three cases and only the explanation tells them apart.
      EXPECT_THAT(lines, Contains(AllOf(StartsWith("error   link"),
                                        HasSubstr(c.expected),
                                        HasSubstr("rpc error: code = "
                                                  "Unavailable desc = "))));
      EXPECT_EQ(r.exit_code, 1) << r.out;
    }
    // The probe is no report: the server recorded nothing.
    EXPECT_THAT(server->Requests(), IsEmpty());
  }
}

// The same unusable file must show up twice: once when the files are examined, and once as the
// reason why the connection failed. The server and the client pair are in order, so nothing else
// can take the blame.
TEST(MonitorDoctorTest, ConnectWithoutAUsableCaFileBlamesThatFile) {
  TestCa ca("doctor CA");
  const IssuedPem server_cert = ca.Issue({});
  std::unique_ptr<RecordingServer> server =
      RecordingServer::Start({.cert_pem = server_cert.cert_pem,
                              .key_pem = server_cert.key_pem,
                              .client_ca_pem = ca.cert_pem()});
  ASSERT_NE(server, nullptr);
  TempDir base;
  base.Write("config.yaml", LinkConfig(server->address()));
  // The client pair is a valid one from the CA that the server trusts; the text in the CA file is
  // the single fault.
  WriteLinkFiles(base, "not a certificate\n", IssueClient(ca));
  const ProcessResult r = Doctor(base, {"--connect"});
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_THAT(lines, Contains(Finding("error",
                                      "no usable certificate, so "
                                      "every handshake")));
  EXPECT_THAT(lines, Contains(Finding("error",
                                      "tls.ca-file holds no usable "
                                      "certificate: rpc error: ")));
  EXPECT_EQ(r.exit_code, 1);
}

// Runs the doctor against a local SMTP server over implicit TLS. A test starts a server with a
// certificate from trusted_, writes its port into the config in base_, runs Doctor and then
// compares two sides: the findings printed and what the server received. The server must come
// first, because WriteMailConfig needs its port.
class DoctorSmtpTest : public ::testing::Test {
 protected:
  // A server offering AUTH that accepts only the sender with `password`.
  SmtpTestServer ServerWithLogin(const std::string& password) {
    // The server is built directly in the caller's variable: returning a fresh temporary involves
    // no copy or move. The user name must equal the "from" address in WriteMailConfig, since that
    // is the name the doctor logs in with.
    return SmtpTestServer(trusted_.LoopbackServer(),
                          {.credentials = std::make_pair(
                               std::string("monitor@example.com"), password),
                           .refuse = ""});
  }

  // A base directory whose alarm mail goes to `server`.
  void WriteMailConfig(const SmtpTestServer& server,
                       const std::string& password) {
    // The password is placed between YAML double quotes as it is, so a test password must contain
    // no quote or backslash. The two recipients share one comma-separated value, and the delivery
    // test expects them back as two addresses.
    base_.Write("config.yaml",
                absl::StrCat("monitor:\n"
                             "  push:\n"
                             "    enabled: true\n"
                             "    type: email\n"
                             "    email:\n"
                             "      from: monitor@example.com\n"
                             "      password: \"",
                             password,
                             "\"\n"
                             "      host: 127.0.0.1\n"
                             "      port: ",
                             server.port(),
                             "\n"
                             "      to: ops@example.com,dev@example.com\n"));
  }

  // The verbs the server received, in order: one run, one connection.
  static std::vector<std::string> Verbs(const testing::Received& received) {
    std::vector<std::string> verbs;
    for (const std::string& command : received.commands) {
      // Cuts at the first space, so "MAIL FROM:<a@b>" becomes "MAIL". A command without a space,
      // such as "QUIT", makes find return npos, and substr then keeps it whole.
      verbs.push_back(command.substr(0, command.find(' ')));
    }
    return verbs;
  }

  // Issues the certificates of the SMTP servers. As a fixture member it outlives them, because
  // they are locals of the test body.
  TrustedTestCa trusted_;
  TempDir base_;
};

// --connect goes as far as the login and stops before any message. The same password is given to
// the server and to the config, so the login succeeds, and the secret must appear nowhere in the
// output.
TEST_F(DoctorSmtpTest, WithAuthTheLoginIsTriedAndNoMailIsSent) {
  SmtpTestServer server = ServerWithLogin("s3cret-Pa55");
  WriteMailConfig(server, "s3cret-Pa55");
  const ProcessResult r = Doctor(base_, {"--connect"});
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_THAT(lines, Contains(Finding("ok",
                                      "TLS verified for 127.0.0.1, "
                                      "greeting 220")));
  EXPECT_THAT(lines, Contains(Finding("ok", "EHLO accepted")));
  EXPECT_THAT(lines, Contains(Finding("ok", "AUTH PLAIN offered")));
  EXPECT_THAT(lines, Contains(Finding("ok", "8BITMIME offered")));
  EXPECT_THAT(lines, Contains(Finding("ok", "SMTPUTF8 offered")));
  EXPECT_THAT(lines, Contains(Finding("ok",
                                      "AUTH PLAIN accepted for "
                                      "monitor@example.com")));
  // The settings list replaces the password by a mark that tells only that one is present.
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("monitor.push.email.password"),
                                    HasSubstr("(set)"))));
  // Both streams are joined, because log lines go to standard error and could give the password
  // away as easily as a finding.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cret-Pa55")));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(server.Read().mails, IsEmpty());
  // ElementsAre also fixes the number: exactly one login attempt, and an accepted one.
  EXPECT_THAT(
      server.Read().auths,
      ElementsAre(::testing::Field(&testing::ReceivedAuth::accepted, true)));
  // There is no MAIL between AUTH and QUIT, so not even an envelope was started. A second
  // connection would show up as another EHLO.
  EXPECT_THAT(Verbs(server.Read()), ElementsAre("EHLO", "AUTH", "QUIT"));
}

// The server knows another password than the config, so it answers 535, the SMTP reply for failed
// authentication. The reply code belongs in the finding; the password that was tried does not.
TEST_F(DoctorSmtpTest, ARefusedLoginIsAnErrorWithoutThePassword) {
  SmtpTestServer server = ServerWithLogin("right-one");
  WriteMailConfig(server, "wrong-Pa55word");
  const ProcessResult r = Doctor(base_, {"--connect"});
  EXPECT_THAT(Lines(r.out), Contains(Finding("error",
                                             "AUTH PLAIN refused for "
                                             "monitor@example.com: 535")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("wrong-Pa55word")));
  EXPECT_EQ(r.exit_code, 1);
  // The agent's own conversation: a refusal ends it there.
  EXPECT_THAT(
      server.Read().auths,
      ElementsAre(::testing::Field(&testing::ReceivedAuth::accepted, false)));
  // Unlike the accepted login, the conversation has no QUIT, and there is no second AUTH: the
  // refusal is not retried.
  EXPECT_THAT(Verbs(server.Read()), ElementsAre("EHLO", "AUTH"));
}

// This server is given no credentials and does not offer AUTH. The password in the config then has
// no effect, which earns a warning and leaves the exit status at 0.
TEST_F(DoctorSmtpTest, WithoutAuthThePasswordGoesUnused) {
  SmtpTestServer server(trusted_.LoopbackServer(), {});
  WriteMailConfig(server, "unused-Pa55");
  const ProcessResult r = Doctor(base_, {"--connect"});
  EXPECT_THAT(Lines(r.out),
              Contains(Finding("warning",
                               "AUTH not offered: the password is "
                               "not used")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("unused-Pa55")));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The server side confirms the finding: no login was attempted, so the password was not sent to
  // a server that had not asked for one.
  EXPECT_THAT(server.Read().auths, IsEmpty());
  EXPECT_THAT(server.Read().mails, IsEmpty());
}

// --send-test-mail works without --connect. Two recipients must lead to one message with two
// envelope addresses, and not to two messages.
TEST_F(DoctorSmtpTest, SendTestMailDeliversOneMailToEveryRecipient) {
  SmtpTestServer server(trusted_.LoopbackServer(), {});
  WriteMailConfig(server, "");
  const ProcessResult r = Doctor(base_, {"--send-test-mail"});
  EXPECT_THAT(Lines(r.out),
              Contains(Finding("ok",
                               "test mail accepted for "
                               "ops@example.com,dev@example.com")));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const testing::Received received = server.Read();
  // ASSERT and not EXPECT, because the lines below read mails[0], which does not exist in an empty
  // list.
  ASSERT_EQ(received.mails.size(), 1u);
  EXPECT_EQ(received.mails[0].from, "monitor@example.com");
  EXPECT_THAT(received.mails[0].recipients,
              ElementsAre("ops@example.com", "dev@example.com"));
  EXPECT_THAT(received.mails[0].content,
              HasSubstr("Subject: monitor-doctor test mail"));
}

// The server is set to refuse the first of the two recipients. One refusal fails the whole mail,
// so the second recipient gets nothing either.
TEST_F(DoctorSmtpTest, ARefusedTestMailEndsAsTheAgentsMailWould) {
  SmtpTestServer server(trusted_.LoopbackServer(),
                        {.credentials = std::nullopt, .refuse = "ops@"});
  WriteMailConfig(server, "");
  const ProcessResult r = Doctor(base_, {"--send-test-mail"});
  EXPECT_THAT(Lines(r.out), Contains(Finding("error",
                                             "test mail refused: 550 5.1.1 "
                                             "<ops@example.com>")));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(server.Read().mails, IsEmpty());
  EXPECT_THAT(Verbs(server.Read()), ElementsAre("EHLO", "MAIL", "RCPT"));
}

// Covers a whole --once run: two status checks, two certificate checks and the metric samples,
// with a real report server that must stay unused. The findings describe the reports that would
// have been sent.
TEST(MonitorDoctorTest, OnceRunsBothPassesAndDeliversNothing) {
  CheckEndpoints endpoints;
  TestCa ca("doctor CA");
  const IssuedPem server_cert = ca.Issue({});
  // An HTTPS site whose certificate expires in three days.
  IssueOptions soon = ::monitor::testing::LoopbackServerOptions();
  // Still valid but close to its end, so the finding must be the warning about an approaching
  // expiry and not an error.
  soon.not_after = DaysFromNow(3);
  const IssuedPem soon_cert = ca.Issue(soon);
  TempDir site_dir;
  // The c_str() pointers are good only until the end of this statement. That suffices, because the
  // SSLServer constructor loads both files.
  auto https = std::make_unique<httplib::SSLServer>(
      site_dir.Write("cert.pem", soon_cert.cert_pem).c_str(),
      site_dir.Write("key.pem", soon_cert.key_pem).c_str());
  https->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  const ::monitor::testing::LoopbackServer site(std::move(https), true);

  std::unique_ptr<RecordingServer> server =
      RecordingServer::Start({.cert_pem = server_cert.cert_pem,
                              .key_pem = server_cert.key_pem,
                              .client_ca_pem = ca.cert_pem()});
  ASSERT_NE(server, nullptr);
  TempDir base;
  WriteLinkFiles(base, ca.cert_pem(), IssueClient(ca));
  // LinkConfig stops inside push, so "    email:" adds to push and "  checks:" returns to monitor.
  // The alarm template is filled in from a check's name and uri; for the check "down" it yields
  // "down 访问异常：" and its URL, the text expected below. The check "plain" points a certificate
  // check at an http address on purpose.
  base.Write("config.yaml",
             LinkConfig(server->address()) +
                 "    email:\n"
                 "      alarm-content: \"{name} 访问异常：{uri}\"\n"
                 "  checks:\n"
                 "    - {name: up, no: n-up, uri: \"" +
                 endpoints.Url("up") +
                 "\"}\n"
                 "    - {name: down, no: n-down, uri: \"" +
                 endpoints.Url("down") +
                 "\"}\n"
                 "    - {name: plain, no: n-plain, type: cert, uri: \"" +
                 endpoints.Url("up") + "\"}\n" +
                 "    - {name: soon, no: n-soon, type: cert, uri: \"" +
                 site.Url("/") + "\"}\n");
  const ProcessResult r = Doctor(base, {"--once"});
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_THAT(lines, Contains(Finding("ok", "[up] " + endpoints.Url("up") +
                                                ": status 200")));
  // The Chinese text says that the request failed with status code 503. The doctor repeats the
  // agent's own message and does not translate it.
  EXPECT_THAT(lines,
              Contains(Finding("error", "[down] " + endpoints.Url("down") +
                                            ": 请求失败，状态码：503")));
  // Of the two status checks only "down" fails, hence 1 notice and 1 item. The full text is
  // compared, from the address of the report server to the closing <br>, so it shows both the
  // template filled in and the form of the report.
  EXPECT_THAT(lines,
              Contains(Finding(
                  "ok", absl::StrCat("1 alarm notice would go as one "
                                     "AddAlarmInfoMonitor report to ",
                                     server->address(),
                                     " (status 1, type statusCheck, 1 item): "
                                     "down 访问异常：",
                                     endpoints.Url("down"), "<br>"))));
  // The message says that TLS is not in use and that there is no certificate to check. For a
  // certificate check this is a failure, although the same URL passes as a status check.
  EXPECT_THAT(lines,
              Contains(Finding("error", "[plain] " + endpoints.Url("up") +
                                            ": 未使用TLS，没有证书可检查：")));
  EXPECT_THAT(lines,
              Contains(Finding("warning", "[soon] " + site.Url("/") +
                                              ": 证书即将过期 (not after ")));
  // The two notices are those of "plain" and "soon": a missing certificate and an expiring one
  // both raise an alarm. They share a report of type certExpire, apart from the statusCheck report
  // above.
  EXPECT_THAT(lines,
              Contains(AllOf(StartsWith("ok "),
                             HasSubstr("2 certificate alarm notices would "
                                       "go as one AddAlarmInfoMonitor "
                                       "report"),
                             HasSubstr("type certExpire"))));
  // One sample for each of these five reports. The S1 comes from sys-no in LinkConfig, so finding
  // it in the printed JSON shows that the payload was built from this configuration.
  for (const char* sample : {"system information sample (AddSystemInfoMonitor",
                             "basic sample (AddBasisCurrentMonitor",
                             "memory sample (AddMemoryCurrentMonitor",
                             "disk sample (AddDiskCurrentMonitor",
                             "network sample (AddNetworkCurrentMonitor"}) {
    EXPECT_THAT(lines, Contains(AllOf(StartsWith("ok "), HasSubstr(sample),
                                      HasSubstr("\"sysNo\":\"S1\""))));
  }
  // The agent's log lines of the passes go to standard error, beside it.
  EXPECT_THAT(r.err, HasSubstr("验证失败[down]"));
  EXPECT_EQ(r.exit_code, 3);  // sound directory, failing checks
  // Nothing was delivered and nothing left behind: no report, no log file.
  EXPECT_THAT(server->Requests(), IsEmpty());
  // ElementsAre is exact, so a log folder or any other new entry in the base directory would fail
  // here.
  EXPECT_THAT(ListDir(base.path()), ElementsAre("certs", "config.yaml"));
}

// A script tells a broken configuration (1) from a site that is down (3).
TEST(MonitorDoctorTest, FailingChecksOfOnceHaveAnExitStatusOfTheirOwn) {
  CheckEndpoints endpoints;
  const std::string up =
      "    - {name: up, uri: \"" + endpoints.Url("up") + "\"}\n";
  const std::string down =
      "    - {name: down, uri: \"" + endpoints.Url("down") + "\"}\n";
  // With push off no alarm channel needs settings, so the check results alone decide the status in
  // the cases built on this text.
  const std::string sound = "monitor:\n  push:\n    enabled: false\n";
  // A server link without an address: an error about the configuration.
  const std::string broken =
      "monitor:\n  push:\n    enabled: true\n    type: server\n";
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> options;
    int status;
  };
  // The statuses are 0 for success, 1 for a configuration error, 2 for a command line that is not
  // understood and 3 for a failed check. When a broken configuration and a failing check meet, 1
  // wins. The form of the output does not matter, and without --once the site that is down is not
  // asked, so the status stays 0.
  const Case cases[] = {
      {"every check passes", sound + "  checks:\n" + up, {"--once"}, 0},
      {"a site is down", sound + "  checks:\n" + up + down, {"--once"}, 3},
      {"a site is down, as JSON",
       sound + "  checks:\n" + down,
       {"--once", "--json"},
       3},
      {"without --once no check runs", sound + "  checks:\n" + down, {}, 0},
      {"a broken configuration comes first",
       broken + "  checks:\n" + down,
       {"--once"},
       1},
      {"a bad option", sound, {"--once", "--onse"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    base.Write("config.yaml", c.config);
    const ProcessResult r = Doctor(base, c.options);
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
  }
}

// The same directory is examined three times: as plain text, on a terminal and as JSON. All three
// runs must exit with 0, and only the terminal run may contain colour codes.
TEST(MonitorDoctorTest, ACleanDirectoryExitsZeroInBothForms) {
  TempDir base;
  base.Write("config.yaml",
             "monitor:\n"
             "  push:\n"
             "    enabled: false\n"
             "  checks:\n"
             "    - name: web\n"
             "      uri: http://127.0.0.1:9/\n");
  // Clean includes private: a config.yaml others can read is a warning.
  std::filesystem::permissions(base.Sub("config.yaml"),
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read);
  const ProcessResult text = Doctor(base);
  EXPECT_EQ(text.exit_code, 0) << text.out;
  EXPECT_THAT(Lines(text.out), Not(Contains(StartsWith("error"))));
  EXPECT_THAT(text.out, Not(HasSubstr("\033[")));  // not a terminal
  EXPECT_THAT(Lines(text.out), Contains(Finding("ok",
                                                "the settings work "
                                                "together")));

  // On a terminal (script(1) gives it one) the marks are coloured.
  const ProcessResult tty = RunProcess(
      {"/usr/bin/script", "-qec",
       std::string(MONITOR_DOCTOR_PATH) + " --base '" + base.path() + "'",
       "/dev/null"});
  // The -e option makes script return the status of the command it ran, so this 0 is the doctor's
  // own.
  EXPECT_EQ(tty.exit_code, 0) << tty.out;
  // ESC[32m is the terminal code for green, placed directly before the mark.
  EXPECT_THAT(tty.out, HasSubstr("\033[32mok"));

  const ProcessResult json = Doctor(base, {"--json"});
  EXPECT_EQ(json.exit_code, 0) << json.out;
  TempDir scratch;
  // Kept in a directory of its own, so that the base directory under test gains no extra file.
  const std::string file = scratch.Write("out.json", json.out);
  // Python's json module acts as an independent parser: malformed output raises an exception and
  // gives a non-zero exit. The script prints the overall status, one setting, the number of
  // schedule findings and the set of distinct finding statuses.
  const ProcessResult parsed =
      RunProcess({"/usr/bin/python3", "-c",
                  "import json,sys; d=json.load(open(sys.argv[1])); "
                  "print(d['status'], d['settings']['monitor.push.enabled'], "
                  "len([f for f in d['findings'] if f['area']=='schedule']), "
                  "sorted({f['status'] for f in d['findings']}))",
                  file});
  EXPECT_EQ(parsed.exit_code, 0) << parsed.err << json.out;
  // The lower-case "false" shows that settings are JSON strings; a JSON boolean would be printed
  // by Python as "False". The set ['ok'] means that not a single finding is a warning or an error.
  // The 7 changes with the number of schedules reported.
  EXPECT_EQ(parsed.out, "ok false 7 ['ok']\n");
}

// When config.yaml cannot be loaded there is nothing further to examine, so the agent's own error
// is the whole output, even with --once.
TEST(MonitorDoctorTest, AFileTheAgentRefusesGivesTheAgentsMessage) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::string expected;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "error   config   Error opening file: open "},
      {"duplicate", "monitor:\n  sys-no: a\n  sys-no: b\n",
       "error   config   Error decoding YAML: line 3: "},
      {"unclosed quote", "monitor:\n  sys-no: \"a\n",
       "error   config   Error decoding YAML: line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    // With no value the file is not created, which is the missing case. An empty string would have
    // made an empty file instead.
    if (c.config) base.Write("config.yaml", *c.config);
    const ProcessResult r = Doctor(base, {"--once"});
    EXPECT_EQ(r.exit_code, 1);
    // One matcher in ElementsAre demands exactly one non-blank line, so a follow-up finding or a
    // result from the --once passes would fail the case.
    EXPECT_THAT(Lines(r.out), ElementsAre(StartsWith(c.expected)));
  }
}

// Who else may read the secrets or change the folders: each opening is
// named, with what it exposes; a closed base directory gets one ok line.
TEST(MonitorDoctorTest, FilesOtherUsersCanReadOrWriteAreNamed) {
  using std::filesystem::perms;
  // The CA and the client pair are made once and shared, as the cases differ only in permissions.
  // The directories are new in every round, so no mode carries over.
  TestCa ca("doctor CA");
  const IssuedPem client = IssueClient(ca);
  // A case opens one path and names the single finding it must cause. Reading a secret file is a
  // warning, while writing to a folder is an error. The first case grants the group read and
  // search rights on the base but no write right, and this still counts as closed.
  struct Case {
    const char* name;
    const char* path;  // under the base; "" for the base itself
    perms mode;
    const char* mark;  // "ok", "warning" or "error"
    const char* text;
  } cases[] = {
      {"all closed", "",
       perms::owner_all | perms::group_read | perms::group_exec, "ok",
       "not readable, and the executable and folders not writable"},
      {"config.yaml readable", "config.yaml",
       perms::owner_read | perms::owner_write | perms::others_read, "warning",
       "config.yaml " /* path */},
      {"key readable", "certs/client-key.pem",
       perms::owner_read | perms::others_read, "warning", "tls.key-file "},
      {"base writable", "", perms::all, "error", "the base directory "},
      {"logs/ writable", "logs", perms::all, "error", "logs/ "},
      {"certs/ writable", "certs", perms::all, "error", "certs/ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    base.Write("config.yaml", LinkConfig("127.0.0.1:1"));
    WriteLinkFiles(base, ca.cert_pem(), client);
    std::filesystem::create_directory(base.Sub("logs"));
    // Closed to begin with, then one opening.
    for (const char* file : {"config.yaml", "certs/client-key.pem"}) {
      // permissions() replaces the whole mode by default, so bits left by the umask or by the
      // helper that wrote the file are gone.
      std::filesystem::permissions(base.Sub(file),
                                   perms::owner_read | perms::owner_write);
    }
    for (const char* dir : {"logs", "certs"}) {
      std::filesystem::permissions(base.Sub(dir), perms::owner_all);
    }
    std::filesystem::permissions(base.path(), perms::owner_all);
    // An empty path stands for the base directory itself. The full path is kept, because the
    // finding is later checked for it.
    const std::string target =
        std::string(c.path).empty() ? base.path() : base.Sub(c.path);
    // This comes after all the closing steps; earlier, the loops above or the line for the base
    // would have undone it.
    std::filesystem::permissions(target, c.mode);
    const ProcessResult r = Doctor(base);
    std::vector<std::string> access;
    for (const std::string& line : Lines(r.out)) {
      // The spaces around the word pick the area column and pass over words that merely contain
      // it. Findings of other areas, about the certificates for example, are of no interest here.
      if (line.find(" access ") != std::string::npos) access.push_back(line);
    }
    // Exactly one line: an opening must give its own finding, without an ok line beside it and
    // without a second finding for the same cause.
    ASSERT_EQ(access.size(), 1u) << r.out;
    EXPECT_THAT(access[0], Finding(c.mark, c.text));
    // The ok line names no single path, so only the warnings and errors are checked for the
    // wording and for the full path that was opened.
    if (std::string(c.mark) != "ok") {
      EXPECT_THAT(access[0], HasSubstr(" can be "));
      EXPECT_THAT(access[0], HasSubstr(target));
    }
    // The base is open to everyone in one of the cases; it is closed to other users again before
    // the TempDir goes out of scope.
    std::filesystem::permissions(base.path(), perms::owner_all);
  }
}

}  // namespace
}  // namespace monitor
