// The reference receiver and the development certificate script, run as the
// demo runs them: certificates from scripts/gen-dev-certs.sh, monitor-sink as
// a separate process, the agent's client sending to it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "absl/strings/numbers.h"
#include "absl/time/clock.h"
#include "api/service.pb.h"
#include "link/channel.h"
#include "link/client.h"
#include "link/credentials.h"
#include "link/tls_material.h"
#include "temp_dir.h"
#include "test_pki.h"

// Drives monitor-sink from outside, through its flags, pipes, exit codes, report port and metrics
// page. The fixture makes certificates for each test, builds command lines from them and opens
// clients with or without an identity. Child spawns the program and hands back its output line by
// line. With port 0 the real port is known only once the sink runs, so a test first reads it from
// standard error, and the metrics port from the line after it. Stop ends a run: with a signal for
// a sink that is serving, with 0 for one expected to exit by itself.
extern char** environ;

namespace monitor::link {
namespace {

using ::google::protobuf::Struct;
using ::google::protobuf::util::JsonStringToMessage;
using ::google::protobuf::util::MessageDifferencer;
using ::google::protobuf::util::MessageToJsonString;
using ::monitor::testing::ReadFile;
using ::monitor::testing::TempDir;

// A child process with its standard output and error on pipes.
class Child {
 public:
  // Spawns argv[0] with the test's environment. There is no PATH search, so argv[0] has to be a
  // path. If a pipe or the spawn fails, pid_ stays or becomes -1 and started() tells the caller.
  explicit Child(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child, in this order: the write ends become descriptors 1 and 2,
    // then the read ends, which only the parent uses, are closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    // posix_spawn wants a null-terminated array of char*. The pointers lead into argv's strings,
    // which outlive the call.
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copies of the write ends; while it held them, ReadLine would not see
    // end of file after the child exits.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~Child() {
    // Covers a test that left early through a failed ASSERT: the child is killed and reaped, so no
    // sink outlives its test. After Stop, pid_ is -1 and this is skipped.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  bool started() const { return pid_ > 0; }

  // The next line of standard output (or error); nothing after `timeout` or
  // at end of file.
  std::optional<std::string> OutLine(absl::Duration timeout) {
    return ReadLine(out_, out_buffer_, timeout);
  }
  std::optional<std::string> ErrLine(absl::Duration timeout) {
    return ReadLine(err_, err_buffer_, timeout);
  }

  // Sends `signal` and returns the exit status, or -1 when it did not exit
  // normally.
  int Stop(int signal) {
    // Signal 0 delivers nothing, so Stop(0) just waits for the child to finish on its own. Call
    // Stop once, on a started child. The pipes stay open, so output written before the exit can
    // still be read afterwards.
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    // The process is reaped and its id may be reused, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static std::optional<std::string> ReadLine(int fd, std::string& buffer,
                                             absl::Duration timeout) {
    // A fixed deadline rather than a timeout per poll: output that trickles in without a newline
    // cannot extend the wait.
    const absl::Time give_up = absl::Now() + timeout;
    for (;;) {
      // One read can bring several lines. From "a\nb\n" this returns "a" and leaves "b\n" for the
      // next call. The buffer is checked before the clock, so a line already read is returned even
      // with no time left.
      const size_t newline = buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        return line;
      }
      const absl::Duration left = give_up - absl::Now();
      if (left <= absl::ZeroDuration()) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      // The conversion cuts to whole milliseconds; adding 1 keeps a remainder of 0.4 ms from
      // becoming a poll of 0 that spins. A timeout or an interrupted poll goes round again, where
      // the deadline decides.
      if (poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(left)) + 1) <=
          0) {
        continue;
      }
      char chunk[4096];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      // End of file or a read error. A last piece without a newline stays in the buffer and is not
      // returned as a line.
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // -1 when there is no child to signal or reap: before a successful spawn, after a failed one,
  // and after Stop.
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  // Text read from each pipe but not yet returned. Each stream needs its own buffer, as ReadLine
  // may read past the line it returns.
  std::string out_buffer_;
  std::string err_buffer_;
};

// GET /metrics from the sink on 127.0.0.1:`port`, logged in as `user`
// when given; no answer gives a null result.
httplib::Result Scrape(int port, const std::string& user = "",
                       const std::string& password = "",
                       const httplib::Headers& headers = {}) {
  httplib::Client client("127.0.0.1", port);
  if (!user.empty()) client.set_basic_auth(user, password);
  return client.Get("/metrics", headers);
}

// A client of /metrics over TLS: it checks the server's certificate against
// `ca` (and its name, 127.0.0.1), and shows a client certificate when given
// one.
struct TlsScraper {
  std::string ca;
  std::string cert;  // files; none when empty
  std::string key;

  httplib::Result Get(int port, const std::string& user = "",
                      const std::string& password = "") const {
    std::unique_ptr<httplib::SSLClient> client =
        cert.empty() ? std::make_unique<httplib::SSLClient>("127.0.0.1", port)
                     : std::make_unique<httplib::SSLClient>("127.0.0.1", port,
                                                            cert, key);
    client->set_ca_cert_path(ca);
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(5);
    client->set_read_timeout(5);
    if (!user.empty()) client->set_basic_auth(user, password);
    return client->Get("/metrics");
  }
};

// Whether `r` is a scrape with the fleet's series.
bool Served(const httplib::Result& r) {
  return r && r->status == 200 &&
         r->body.find("monitor_sink_agents ") != std::string::npos;
}

// The metrics port from monitor-sink's second line on standard error; 0 when
// it does not come.
int MetricsPort(std::optional<std::string> line) {
  int port = 0;
  const size_t at = line ? line->find("127.0.0.1:") : std::string::npos;
  if (at == std::string::npos ||
      !absl::SimpleAtoi(line->substr(at + 10, line->find('/', at) - at - 10),
                        &port)) {
    return 0;
  }
  return port;
}

class MonitorSinkTest : public ::testing::Test {
 protected:
  // Runs before each test, so each has certificates of its own. Stop(0) waits for the script to
  // end, so the files are complete before a sink reads them; if the script fails, the fatal
  // assertion keeps the test body from running.
  void SetUp() override {
    Child script({"/bin/bash", GEN_DEV_CERTS_PATH, certs_.path()});
    ASSERT_TRUE(script.started());
    ASSERT_EQ(script.Stop(0), 0) << "gen-dev-certs.sh failed";
  }

  std::string Cert(const char* name) const {
    return ReadFile(certs_.path() + "/" + name);
  }

  // Starts monitor-sink on a free port; returns its address.
  std::string StartSink(Child& sink) {
    // EXPECT, not ASSERT, because ASSERT needs a function returning void. Failures give an empty
    // address instead, which the callers check. This uses up the first line of standard error, so
    // MetricsPort must be given the one after it.
    EXPECT_TRUE(sink.started());
    std::optional<std::string> line = sink.ErrLine(absl::Seconds(30));
    EXPECT_TRUE(line.has_value()) << "monitor-sink said nothing";
    if (!line) return "";
    const size_t port_at = line->find("(port ");
    int port = 0;
    EXPECT_NE(port_at, std::string::npos) << *line;
    // The port runs from after "(port " (6 characters) to before the last character of the line,
    // the closing bracket. For "x (port 50051)", 14 long with the match at 2, that is 14 - 2 - 7 =
    // 5 characters from position 8: "50051".
    if (port_at == std::string::npos ||
        !absl::SimpleAtoi(line->substr(port_at + 6, line->size() - port_at - 7),
                          &port)) {
      return "";
    }
    return "127.0.0.1:" + std::to_string(port);
  }

  // Port 0 lets the system pick a free port, so sinks can run side by side. Both ways of giving a
  // flag are used: value as the next argument, and after "=". RefusesMissingFlagsAndFiles replaces
  // element 7, the key flag, so the order here matters.
  std::vector<std::string> SinkCommand(
      bool client_auth, const std::string& listen = "127.0.0.1:0") const {
    std::vector<std::string> command = {
        MONITOR_SINK_PATH,
        "--listen",
        listen,
        "--ca",
        certs_.path() + "/ca.pem",
        "--cert",
        certs_.path() + "/server.pem",
        "--key=" + certs_.path() + "/server-key.pem"};
    if (!client_auth) command.push_back("--no-client-auth");
    return command;
  }

  // Without an identity the client still checks the server against the development CA, but has no
  // certificate of its own to present.
  MonitorServiceClient Client(const std::string& address, bool identity) {
    std::optional<TlsIdentity> client_identity;
    if (identity) {
      client_identity =
          ParseTlsIdentity(Cert("client.pem"), Cert("client-key.pem")).value();
    }
    auto credentials =
        ServerLinkCredentials(Cert("ca.pem"), client_identity).value();
    return MonitorServiceClient(OpenServerChannel(address, credentials));
  }

  TempDir certs_;
};

TEST_F(MonitorSinkTest, PrintsEachReportAsOneJsonLineWithDefaults) {
  Child sink(SinkCommand(/*client_auth=*/true));
  const std::string address = StartSink(sink);
  ASSERT_FALSE(address.empty());
  MonitorServiceClient client = Client(address, /*identity=*/true);

  // Fields are left unset on purpose: status here, sysNo and diskList in the disk report. The text
  // carries Chinese characters and markup, which must come back unchanged.
  service::AlarmInfoMonitor restore;
  restore.set_sysno("SYS-01");
  restore.set_alarminfo("恢复正常<br>");
  restore.set_type("statusCheck");
  restore.add_alarmlist()->set_businessno("B-1");
  service::DiskCurrentMonitor disk;
  disk.set_time("2024-07-28T09:30:00+08:00");
  absl::StatusOr<service::ResultResponse> reply =
      client.AddAlarmInfoMonitor(restore);
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(reply->code(), 0);
  ASSERT_TRUE(client.AddDiskCurrentMonitor(disk).ok());

  // Each line is there while the sink still runs: flushed per line.
  struct Expected {
    // report refers to the messages above, which must outlive the table. default_keys are fields
    // left at their defaults that the JSON must name all the same.
    const char* method;
    const google::protobuf::Message& report;
    std::vector<std::string> default_keys;
  };
  const Expected expected[] = {
      {"AddAlarmInfoMonitor", restore, {"status"}},
      {"AddDiskCurrentMonitor", disk, {"sysNo", "diskList"}},
  };
  // The client waited for each reply before sending the next report, so the lines are expected in
  // sending order.
  for (const Expected& want : expected) {
    SCOPED_TRACE(want.method);
    std::optional<std::string> line = sink.OutLine(absl::Seconds(10));
    ASSERT_TRUE(line.has_value());
    Struct parsed;
    ASSERT_TRUE(JsonStringToMessage(*line, &parsed).ok()) << *line;
    const auto& fields = parsed.fields();
    ASSERT_TRUE(fields.contains("method") && fields.contains("received") &&
                fields.contains("report"))
        << *line;
    EXPECT_EQ(fields.at("method").string_value(), want.method);
    EXPECT_FALSE(fields.at("received").string_value().empty());
    const Struct& report = fields.at("report").struct_value();
    // Checked on the parsed JSON itself: once it is decoded into the message, a missing field and
    // one at its default compare equal.
    for (const std::string& key : want.default_keys) {
      EXPECT_TRUE(report.fields().contains(key)) << key << " in " << *line;
    }
    // The report is turned back into JSON and parsed as its own message type, so the comparison is
    // by field values and does not depend on key order or spacing.
    std::string report_json;
    ASSERT_TRUE(MessageToJsonString(report, &report_json).ok());
    std::unique_ptr<google::protobuf::Message> decoded(want.report.New());
    ASSERT_TRUE(JsonStringToMessage(report_json, decoded.get()).ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, want.report)) << *line;
  }
  EXPECT_EQ(sink.Stop(SIGTERM), 0);
}

// A server restarted between two reports (a deploy) closes the connection
// the client holds, and the client learns of it only when it next sends: the
// reports sent then must reach the new server, not fail on the old
// connection ("GOAWAY received", "Broken pipe"). The server runs in a process
// of its own, as in production: in this one, its threads would notice the
// closed connection for the client at once.
TEST_F(MonitorSinkTest, ReportsAfterTheServerRestartedReachTheNewOne) {
  auto first = std::make_unique<Child>(SinkCommand(/*client_auth=*/true));
  const std::string address = StartSink(*first);
  ASSERT_FALSE(address.empty());
  MonitorServiceClient client = Client(address, /*identity=*/true);
  service::DiskCurrentMonitor disk;
  disk.set_sysno("SYS-01");
  ASSERT_TRUE(client.AddDiskCurrentMonitor(disk).ok());
  // Stop returns only after the process is gone, so its listening socket is closed before the
  // second sink asks for the same port.
  EXPECT_EQ(first->Stop(SIGTERM), 0);
  first.reset();

  Child second(SinkCommand(/*client_auth=*/true, address));
  // The client keeps the address it was opened with, so the new sink has to be on the very same
  // port for the test to mean anything.
  ASSERT_EQ(StartSink(second), address);
  for (int i = 0; i < 3; ++i) {
    absl::StatusOr<service::ResultResponse> reply =
        client.AddDiskCurrentMonitor(disk);
    EXPECT_TRUE(reply.ok()) << "report " << i << ": " << reply.status();
  }
  // An OK reply alone does not show who took the report; three lines from the second process do.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(second.OutLine(absl::Seconds(10)).has_value()) << i;
  }
  EXPECT_EQ(second.Stop(SIGTERM), 0);
}

TEST_F(MonitorSinkTest, RequiresAClientCertificateUnlessToldNot) {
  Child strict(SinkCommand(/*client_auth=*/true));
  const std::string strict_address = StartSink(strict);
  ASSERT_FALSE(strict_address.empty());
  Child lenient(SinkCommand(/*client_auth=*/false));
  const std::string lenient_address = StartSink(lenient);
  ASSERT_FALSE(lenient_address.empty());

  // The refusal comes while the connection is set up, before a report is handled, so the client
  // sees Unavailable rather than a permission error.
  EXPECT_EQ(Client(strict_address, /*identity=*/false)
                .AddBasisCurrentMonitor({})
                .status()
                .code(),
            absl::StatusCode::kUnavailable);
  EXPECT_TRUE(Client(lenient_address, /*identity=*/false)
                  .AddBasisCurrentMonitor({})
                  .ok());
  std::optional<std::string> line = lenient.OutLine(absl::Seconds(10));
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, ::testing::HasSubstr("\"AddBasisCurrentMonitor\""));
  EXPECT_EQ(lenient.Stop(SIGINT), 0);
  EXPECT_EQ(strict.Stop(SIGINT), 0);
}

// The development client certificate is named "monitor-client" (its common
// name, no DNS names).
TEST_F(MonitorSinkTest, BoundReportsAreTakenOnlyUnderTheCertificatesName) {
  std::vector<std::string> command = SinkCommand(/*client_auth=*/true);
  // The client certificate's name now decides which sysNo a report may carry. The metrics listener
  // also takes port 0, so its port is read from the second line of standard error.
  command.push_back("--bind-sys-no");
  command.push_back("--prometheus-listen=127.0.0.1:0");
  Child sink(command);
  const std::string address = StartSink(sink);
  ASSERT_FALSE(address.empty());
  const int metrics_port = MetricsPort(sink.ErrLine(absl::Seconds(30)));
  ASSERT_NE(metrics_port, 0);

  MonitorServiceClient client = Client(address, /*identity=*/true);
  service::BasisCurrentMonitor own;
  own.set_sysno("monitor-client");
  EXPECT_TRUE(client.AddBasisCurrentMonitor(own).ok());
  service::BasisCurrentMonitor other;
  other.set_sysno("web-02");
  EXPECT_EQ(client.AddBasisCurrentMonitor(other).status().code(),
            absl::StatusCode::kPermissionDenied);
  // An empty sysNo takes the certificate's name.
  EXPECT_TRUE(client.AddMemoryCurrentMonitor({}).ok());

  // Only the two accepted reports are printed, in sending order, and both under the certificate's
  // name, though the second was sent without one.
  for (const char* method :
       {"AddBasisCurrentMonitor", "AddMemoryCurrentMonitor"}) {
    const std::optional<std::string> line = sink.OutLine(absl::Seconds(10));
    ASSERT_TRUE(line.has_value()) << method;
    EXPECT_THAT(*line, ::testing::HasSubstr(std::string("\"") + method + "\""));
    EXPECT_THAT(*line, ::testing::HasSubstr("\"sysNo\":\"monitor-client\""));
  }
  // No third line: the refused report was not printed. When the test passes, this wait always runs
  // its full 300 ms.
  EXPECT_FALSE(sink.OutLine(absl::Milliseconds(300)).has_value());

  const httplib::Result scraped = Scrape(metrics_port);
  ASSERT_TRUE(scraped);
  const std::string& metrics = scraped->body;
  // The one report for web-02 is counted under its reason, while its sysNo must appear nowhere in
  // the metrics: a refused name does not become a label.
  EXPECT_THAT(metrics,
              ::testing::HasSubstr("monitor_sink_refused_reports_total{reason="
                                   "\"sys_no_not_in_certificate\"} 1"));
  EXPECT_THAT(metrics, ::testing::HasSubstr("sys_no=\"monitor-client\""));
  EXPECT_THAT(metrics, ::testing::Not(::testing::HasSubstr("web-02")));
  EXPECT_EQ(sink.Stop(SIGINT), 0);
}

// "prometheus" with the password "s3cret", as htpasswd -B makes it (cost 4).
constexpr char kPrometheusLogin[] =
    "$2b$04$QxNBYW.6MMsAwzNzz9fnwOetXrL5PRbpDPglZ.5auNFAL.epbw0Om";

TEST_F(MonitorSinkTest, MetricsAskForALoginFromTheWebConfiguration) {
  const std::string web = certs_.path() + "/web.yml";
  {
    std::ofstream(web) << "basic_auth_users:\n  prometheus: "
                       << kPrometheusLogin << "\n";
  }
  std::vector<std::string> command = SinkCommand(/*client_auth=*/true);
  command.push_back("--prometheus-listen=127.0.0.1:0");
  command.push_back("--web.config.file=" + web);
  Child sink(command);
  ASSERT_FALSE(StartSink(sink).empty());
  const int port = MetricsPort(sink.ErrLine(absl::Seconds(30)));
  ASSERT_NE(port, 0);
  for (const auto& [user, password] :
       std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"prometheus", "wrong"}, {"someone", "s3cret"}}) {
    const httplib::Result refused = Scrape(port, user, password);
    ASSERT_TRUE(refused) << user;
    EXPECT_EQ(refused->status, 401) << user;
    EXPECT_EQ(refused->get_header_value("WWW-Authenticate"),
              "Basic realm=\"monitor-sink\"")
        << user;
    EXPECT_THAT(refused->body,
                ::testing::Not(::testing::HasSubstr("monitor_")));
  }
  const httplib::Result allowed = Scrape(port, "prometheus", "s3cret");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_THAT(allowed->body, ::testing::HasSubstr("monitor_sink_agents 0"));
  EXPECT_EQ(allowed->get_header_value("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(allowed->has_header("Content-Encoding"));
  // Compressed as Prometheus asks, with gzip also when brotli is offered
  // (the client inflates it).
  const httplib::Result gzip =
      Scrape(port, "prometheus", "s3cret", {{"Accept-Encoding", "br, gzip"}});
  ASSERT_TRUE(gzip);
  EXPECT_EQ(gzip->get_header_value("Content-Encoding"), "gzip");
  EXPECT_THAT(gzip->body, ::testing::HasSubstr("monitor_sink_agents 0"));
  // The endpoint's own series count the scrapes before.
  EXPECT_THAT(gzip->body,
              ::testing::HasSubstr("# TYPE exposer_scrapes_total "
                                   "counter\nexposer_scrapes_total "));
  EXPECT_THAT(gzip->body,
              ::testing::HasSubstr("# TYPE exposer_request_latencies summary"));
  EXPECT_EQ(sink.Stop(SIGINT), 0);
}

// The certificates of /metrics, made on the spot: a CA with a server
// certificate for 127.0.0.1 and client certificates, and a stranger's CA.
class MonitorSinkTlsTest : public MonitorSinkTest {
 protected:
  MonitorSinkTlsTest()
      : ca_("metrics CA"),
        other_ca_("other CA"),
        tls_(certs_.path() + "/metrics/") {
    // A server that refuses a client certificate closes the connection
    // while the client may still be writing its request: an error, not the
    // end of the test.
    signal(SIGPIPE, SIG_IGN);
    const testing::IssuedPem server =
        ca_.Issue(testing::LoopbackServerOptions());
    Write("server.pem", server.cert_pem);
    Write("server-key.pem", server.key_pem);
    Write("ca.pem", ca_.cert_pem());
    const testing::IssuedPem client = testing::IssueClient(ca_);
    Write("client.pem", client.cert_pem);
    Write("client-key.pem", client.key_pem);
    const testing::IssuedPem named =
        ca_.Issue({.common_name = "prometheus",
                   .dns_names = {"prometheus.example.net"},
                   .server = false});
    Write("named.pem", named.cert_pem);
    Write("named-key.pem", named.key_pem);
    const testing::IssuedPem stranger = testing::IssueClient(other_ca_);
    Write("stranger.pem", stranger.cert_pem);
    Write("stranger-key.pem", stranger.key_pem);
  }

  void Write(const std::string& name, const std::string& text) const {
    ::mkdir(tls_.c_str(), 0700);
    std::ofstream(tls_ + name) << text;
  }

  // A web configuration with TLS and the login, and `more` in its
  // tls_server_config; returns its path.
  std::string WebConfig(const std::string& name,
                        const std::string& more = "") const {
    Write(name,
          "tls_server_config:\n"
          "  cert_file: server.pem\n"
          "  key_file: server-key.pem\n" +
              more + "basic_auth_users:\n  prometheus: " + kPrometheusLogin +
              "\n");
    return tls_ + name;
  }

  // Starts a sink serving /metrics with `web`; returns the metrics port
  // (0 when it did not start) and the line that named it.
  int StartMetrics(Child& sink, std::string* line = nullptr) {
    if (StartSink(sink).empty()) return 0;
    std::optional<std::string> said = sink.ErrLine(absl::Seconds(30));
    if (line != nullptr && said) *line = *said;
    return MetricsPort(said);
  }

  std::vector<std::string> MetricsCommand(const std::string& web) const {
    std::vector<std::string> command = SinkCommand(/*client_auth=*/true);
    command.push_back("--prometheus-listen=127.0.0.1:0");
    command.push_back("--web.config.file=" + web);
    return command;
  }

  TlsScraper Scraper(const std::string& identity = "") const {
    if (identity.empty()) return {tls_ + "ca.pem", "", ""};
    return {tls_ + "ca.pem", tls_ + identity + ".pem",
            tls_ + identity + "-key.pem"};
  }

  testing::TestCa ca_;
  testing::TestCa other_ca_;
  std::string tls_;  // the folder of the files above, with a slash
};

TEST_F(MonitorSinkTlsTest, MetricsOverTlsRefusePlainHttpAndWrongLogins) {
  Child sink(MetricsCommand(WebConfig("web.yml")));
  std::string line;
  const int port = StartMetrics(sink, &line);
  ASSERT_NE(port, 0) << line;
  EXPECT_THAT(line, ::testing::HasSubstr("https://127.0.0.1:"));

  // Plain HTTP, even with the right login, gets no answer at all.
  EXPECT_FALSE(Served(Scrape(port, "prometheus", "s3cret")));
  const httplib::Result wrong = Scraper().Get(port, "prometheus", "wrong");
  ASSERT_TRUE(wrong) << wrong.error();
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->get_header_value("WWW-Authenticate"),
            "Basic realm=\"monitor-sink\"");
  const httplib::Result right = Scraper().Get(port, "prometheus", "s3cret");
  EXPECT_TRUE(Served(right)) << (right ? right->body : "no answer");
  EXPECT_EQ(sink.Stop(SIGTERM), 0);
}

TEST_F(MonitorSinkTlsTest, MetricsOverTlsTakeOnlyTheClientCertificatesAsked) {
  const struct {
    const char* what;
    std::string more;                                   // of tls_server_config
    std::vector<std::pair<std::string, bool>> clients;  // identity, served
  } cases[] = {
      {"required and checked",
       "  client_auth_type: RequireAndVerifyClientCert\n"
       "  client_ca_file: ca.pem\n",
       {{"", false}, {"client", true}, {"stranger", false}}},
      {"checked if given",
       "  client_auth_type: VerifyClientCertIfGiven\n"
       "  client_ca_file: ca.pem\n",
       {{"", true}, {"client", true}, {"stranger", false}}},
      {"with an allowed name",
       "  client_auth_type: RequireAndVerifyClientCert\n"
       "  client_ca_file: ca.pem\n"
       "  client_allowed_sans: [prometheus.example.net]\n",
       {{"client", false}, {"named", true}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Child sink(MetricsCommand(
        WebConfig("web-" + std::to_string(++n) + ".yml", c.more)));
    const int port = StartMetrics(sink);
    ASSERT_NE(port, 0);
    for (const auto& [identity, served] : c.clients) {
      EXPECT_EQ(Served(Scraper(identity).Get(port, "prometheus", "s3cret")),
                served)
          << (identity.empty() ? "no certificate" : identity);
    }
    EXPECT_EQ(sink.Stop(SIGTERM), 0);
  }
}

// Without TLS /metrics stays on loopback unless told; with TLS any address
// is taken. A web configuration that cannot be carried out stops the sink.
TEST_F(MonitorSinkTlsTest, MetricsAddressAndWebConfigurationAreCheckedAtStart) {
  const std::string tls = WebConfig("web.yml");
  const std::string plain = certs_.path() + "/web-plain.yml";
  std::ofstream(plain) << "basic_auth_users:\n  prometheus: "
                       << kPrometheusLogin << "\n";
  const struct {
    std::vector<std::string> flags;
    int exit_code;
    const char* says;
  } cases[] = {
      {{"--prometheus-listen=0.0.0.0:0"}, 2, "is not a loopback address"},
      {{"--prometheus-listen=192.0.2.1:0", "--web.config.file=" + plain},
       2,
       "is not a loopback address"},
      // Taken: it fails only where no interface has that address (the
      // tests bind loopback only).
      {{"--prometheus-listen=192.0.2.1:0", "--web.config.file=" + tls},
       1,
       "cannot serve metrics on 192.0.2.1:0"},
      {{"--prometheus-listen=127.0.0.1:0",
        "--web.config.file=" + certs_.path() + "/absent.yml"},
       2,
       "cannot open"},
      {{"--prometheus-listen=127.0.0.1:0",
        "--web.config.file=" +
            WebConfig("web-old.yml", "  min_version: TLS11\n")},
       2,
       "min_version TLS11 is below TLS 1.2"},
      {{"--prometheus-listen=127.0.0.1:0",
        "--web.config.file=" +
            WebConfig("web-no-ca.yml",
                      "  client_auth_type: RequireAndVerifyClientCert\n")},
       2,
       "needs client_ca_file"},
      {{"--prometheus-listen=127.0.0.1:0",
        "--web.config.file=" +
            WebConfig("web-bad-ca.yml",
                      "  client_auth_type: RequireAndVerifyClientCert\n"
                      "  client_ca_file: absent-ca.pem\n")},
       2,
       "tls_server_config.client_ca_file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.back());
    std::vector<std::string> command = SinkCommand(/*client_auth=*/true);
    command.insert(command.end(), c.flags.begin(), c.flags.end());
    Child sink(command);
    const std::optional<std::string> line = sink.ErrLine(absl::Seconds(30));
    const bool said = line && line->find(c.says) != std::string::npos;
    EXPECT_TRUE(said) << (line ? *line : "nothing said");
    // A sink that took the flags runs on: ended rather than waited for.
    EXPECT_EQ(sink.Stop(said ? 0 : SIGKILL), c.exit_code);
  }
  // (--web.listen-any is not tried: the tests bind loopback only.)
}

TEST_F(MonitorSinkTest, AReportOverTheMessageLimitIsRefused) {
  std::vector<std::string> command = SinkCommand(/*client_auth=*/true);
  command.push_back("--max-message-bytes=4096");
  Child sink(command);
  const std::string address = StartSink(sink);
  ASSERT_FALSE(address.empty());
  MonitorServiceClient client = Client(address, /*identity=*/true);
  service::DiskCurrentMonitor small, large;
  small.set_sysno("monitor-client");
  large.set_sysno("monitor-client");
  // The paths alone pass the limit: 10 of 13 characters, 90 of 14 and 300 of 15 make 5890 bytes,
  // against 4096.
  for (int i = 0; i < 400; ++i) {
    large.add_disklist()->set_mountpoint("/mnt/volume-" + std::to_string(i));
  }
  ASSERT_GT(large.ByteSizeLong(), 4096u);
  // The large report goes first. Had it been accepted, its line would be the first one out and
  // would contain "volume-"; the small one after it shows that the same client can still report.
  EXPECT_EQ(client.AddDiskCurrentMonitor(large).status().code(),
            absl::StatusCode::kResourceExhausted);
  EXPECT_TRUE(client.AddDiskCurrentMonitor(small).ok());
  const std::optional<std::string> line = sink.OutLine(absl::Seconds(10));
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, ::testing::Not(::testing::HasSubstr("volume-")));
  EXPECT_EQ(sink.Stop(SIGINT), 0);
}

// 10,000 agents, each under a sysNo of its own, against a cap of 100: the
// first 100 are taken, every other report is refused and counted, and only
// the 100 are kept and served.
TEST_F(MonitorSinkTest, TenThousandSysNosStopAtTheAgentsCap) {
  std::vector<std::string> command = SinkCommand(/*client_auth=*/true);
  command.push_back("--prometheus-listen=127.0.0.1:0");
  command.push_back("--max-agents=100");
  Child sink(command);
  const std::string address = StartSink(sink);
  ASSERT_FALSE(address.empty());
  const int metrics_port = MetricsPort(sink.ErrLine(absl::Seconds(30)));
  ASSERT_NE(metrics_port, 0);
  MonitorServiceClient client = Client(address, /*identity=*/true);
  int taken = 0, refused = 0;
  std::string other;
  for (int i = 0; i < 10000; ++i) {
    service::BasisCurrentMonitor report;
    report.set_sysno("host-" + std::to_string(i));
    const absl::Status sent = client.AddBasisCurrentMonitor(report).status();
    if (sent.ok()) {
      ++taken;
    } else if (absl::IsResourceExhausted(sent)) {
      ++refused;
    } else if (other.empty()) {
      other = std::string(sent.message());
    }
  }
  EXPECT_EQ(taken, 100);
  EXPECT_EQ(refused, 9900);
  EXPECT_EQ(other, "");
  // An agent already tracked still reports.
  service::BasisCurrentMonitor again;
  again.set_sysno("host-0");
  EXPECT_TRUE(client.AddBasisCurrentMonitor(again).ok());

  const httplib::Result scraped = Scrape(metrics_port);
  ASSERT_TRUE(scraped);
  const std::string& metrics = scraped->body;
  EXPECT_THAT(metrics, ::testing::HasSubstr("\nmonitor_sink_agents 100\n"));
  EXPECT_THAT(metrics,
              ::testing::HasSubstr("monitor_sink_refused_reports_total{reason="
                                   "\"agents_limit\"} 9900"));
  EXPECT_THAT(metrics, ::testing::HasSubstr("sys_no=\"host-99\""));
  EXPECT_THAT(metrics, ::testing::Not(::testing::HasSubstr("\"host-100\"")));
  EXPECT_EQ(sink.Stop(SIGINT), 0);
}

TEST_F(MonitorSinkTest, RefusesMissingFlagsAndFiles) {
  Child no_flags({MONITOR_SINK_PATH, "--listen", "127.0.0.1:0"});
  EXPECT_EQ(no_flags.Stop(0), 2);
  std::vector<std::string> missing_key = SinkCommand(true);
  missing_key[7] = "--key=" + certs_.path() + "/absent.pem";
  Child no_key(missing_key);
  std::optional<std::string> line = no_key.ErrLine(absl::Seconds(30));
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, ::testing::HasSubstr("absent.pem"));
  EXPECT_EQ(no_key.Stop(0), 1);
  // Binding needs the client certificates.
  std::vector<std::string> unbound = SinkCommand(false);
  unbound.push_back("--bind-sys-no");
  Child no_certificates(unbound);
  line = no_certificates.ErrLine(absl::Seconds(30));
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line,
              ::testing::HasSubstr("--bind-sys-no needs client certificates"));
  EXPECT_EQ(no_certificates.Stop(0), 2);
  // A limit is a whole number of at least 1.
  for (const char* limit :
       {"--max-agents=0", "--max-streams=many", "--max-message-bytes=-1"}) {
    std::vector<std::string> bad_limit = SinkCommand(true);
    bad_limit.push_back(limit);
    Child refused(bad_limit);
    line = refused.ErrLine(absl::Seconds(30));
    ASSERT_TRUE(line.has_value()) << limit;
    EXPECT_THAT(*line, ::testing::HasSubstr("needs a whole number")) << limit;
    EXPECT_EQ(refused.Stop(0), 2) << limit;
  }
}

}  // namespace
}  // namespace monitor::link
