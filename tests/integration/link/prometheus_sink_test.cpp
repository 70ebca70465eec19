// monitor-sink's Prometheus endpoint as an operator uses it: a real
// Prometheus server scrapes it every second over TLS, with a client
// certificate and a login, while two agents (the real executable) push to the
// sink over mutual TLS, and the values are read back
// through Prometheus's query API. Also the example configuration and alert
// rules, through promtool.
#include <gmock/gmock.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "host_facts.h"
#include "loopback_server.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace monitor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LoopbackServer;
using testing::ProcessResult;
using testing::RunProcess;
using testing::Subprocess;
using testing::TempDir;

// Short, so that the test sees an agent dropped within seconds.
constexpr int kStaleSeconds = 4;

// One series of a query's answer.
struct Sample {
  std::map<std::string, std::string> labels;
  std::string value;
};

// A port that nothing listens on at the moment (the kernel's pick).
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Reads the children's output for `duration`, so that none blocks on a full
// pipe (the sink prints a JSON line per report).
void Pump(const std::vector<Subprocess*>& children, milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  do {
    for (Subprocess* child : children) {
      child->WaitForOutput("\x01never printed", milliseconds(5));
    }
  } while (std::chrono::steady_clock::now() < end);
}

// The login /metrics asks for (the sink's web configuration): "prometheus"
// with the password "s3cret", hashed as htpasswd -B makes it (cost 4).
constexpr char kLoginHash[] =
    "$2b$04$QxNBYW.6MMsAwzNzz9fnwOetXrL5PRbpDPglZ.5auNFAL.epbw0Om";

// The sink's web configuration: /metrics over TLS with the development
// server certificate (named tolmir-monitor), asking Prometheus for a client
// certificate from the development CA and for that login.
constexpr char kWebConfig[] =
    "tls_server_config:\n"
    "  cert_file: certs/server.pem\n"
    "  key_file: certs/server-key.pem\n"
    "  client_auth_type: RequireAndVerifyClientCert\n"
    "  client_ca_file: certs/ca.pem\n"
    "basic_auth_users:\n"
    "  prometheus: ";

// A Prometheus server with its configuration and storage in `dir`, on
// loopback, scraping `target` every second over TLS with the development
// client certificate and that login. Killed on destruction when the test has
// not stopped it.
class PrometheusServer {
 public:
  PrometheusServer(const TempDir& dir, const std::string& target)
      : port_(FreePort()) {
    dir.Write("prometheus/prometheus.yml",
              "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "  evaluation_interval: 1s\n"
              "scrape_configs:\n"
              "  - job_name: monitor-sink\n"
              "    scheme: https\n"
              "    tls_config:\n"
              "      ca_file: " +
                  dir.Sub("certs/ca.pem") +
                  "\n"
                  "      cert_file: " +
                  dir.Sub("certs/client.pem") +
                  "\n"
                  "      key_file: " +
                  dir.Sub("certs/client-key.pem") +
                  "\n"
                  "      server_name: tolmir-monitor\n"
                  "    basic_auth:\n"
                  "      username: prometheus\n"
                  "      password: s3cret\n"
                  "    static_configs:\n"
                  "      - targets: ['" +
                  target + "']\n");
    server_ = std::make_unique<Subprocess>(
        std::vector<std::string>{
            PROMETHEUS_PATH,
            "--config.file=" + dir.Sub("prometheus/prometheus.yml"),
            "--storage.tsdb.path=" + dir.Sub("prometheus/data"),
            "--web.listen-address=127.0.0.1:" + std::to_string(port_),
            "--log.level=warn"},
        std::map<std::string, std::optional<std::string>>{
            {"HOME", dir.Sub("prometheus")}},
        dir.Sub("prometheus"));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_connection_timeout(2);
    client_->set_read_timeout(5);
  }

  Subprocess& process() { return *server_; }

  // Whether it answers as ready within `timeout`.
  bool WaitReady(const std::vector<Subprocess*>& others, seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      httplib::Result r = client_->Get("/-/ready");
      if (r && r->status == 200) return true;
      Pump(others, milliseconds(200));
    }
    return false;
  }

  // The answer to an instant query, or nothing when the query failed.
  std::optional<std::vector<Sample>> Query(const std::string& expr) {
    const httplib::Params params = {{"query", expr}};
    httplib::Result r =
        client_->Get("/api/v1/query", params, httplib::Headers{});
    if (!r || r->status != 200) return std::nullopt;
    google::protobuf::Struct answer;
    if (!google::protobuf::util::JsonStringToMessage(r->body, &answer).ok()) {
      return std::nullopt;
    }
    std::vector<Sample> samples;
    for (const auto& series : answer.fields()
                                  .at("data")
                                  .struct_value()
                                  .fields()
                                  .at("result")
                                  .list_value()
                                  .values()) {
      const auto& fields = series.struct_value().fields();
      Sample& s = samples.emplace_back();
      for (const auto& [name, value] :
           fields.at("metric").struct_value().fields()) {
        s.labels[name] = value.string_value();
      }
      s.value = fields.at("value").list_value().values(1).string_value();
    }
    return samples;
  }

  // Stops it as an operator would; true when it ended by itself.
  bool Stop() {
    server_->Signal(SIGTERM);
    return server_->Finish(seconds(20)).exit_code == 0;
  }

 private:
  int port_;
  std::unique_ptr<Subprocess> server_;
  std::unique_ptr<httplib::Client> client_;
};

// monitor-sink on a free loopback port with the development certificates in
// `dir`/certs, and the flags `more`.
std::vector<std::string> SinkCommand(const TempDir& dir,
                                     const std::vector<std::string>& more) {
  std::vector<std::string> argv = {MONITOR_SINK_PATH,
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--ca",
                                   dir.Sub("certs/ca.pem"),
                                   "--cert",
                                   dir.Sub("certs/server.pem"),
                                   "--key",
                                   dir.Sub("certs/server-key.pem")};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// An agent's base directory with a configuration that pushes every metric
// each second to `sink_port` with the development client certificate.
std::string AgentDir(const TempDir& dir, const std::string& sys_no,
                     const std::string& sink_port, const std::string& checks) {
  dir.Write(sys_no + "/config.yaml",
            "monitor:\n"
            "  sys-no: " +
                sys_no +
                "\n"
                "  os-check-enabled: true\n"
                "  push:\n"
                "    enabled: true\n"
                "    type: server\n"
                "    server-addr: 127.0.0.1:" +
                sink_port +
                "\n"
                "    interval: 600\n"
                "    tls:\n"
                "      ca-file: " +
                dir.Sub("certs/ca.pem") +
                "\n"
                "      cert-file: " +
                dir.Sub("certs/client.pem") +
                "\n"
                "      key-file: " +
                dir.Sub("certs/client-key.pem") +
                "\n"
                "  task:\n"
                "    check-http-cron: '* * * * * *'\n"
                "    basic-cron: '* * * * * *'\n"
                "    memory-cron: '* * * * * *'\n"
                "    network-cron: '* * * * * *'\n"
                "    disk-cron: '* * * * * *'\n" +
                checks);
  return dir.Sub(sys_no);
}

TEST(PrometheusSinkTest, PrometheusSeesEachAgentItsAlarmsAndItsDeparture) {
  const TempDir dir;  // first made, last removed: the processes end before
  ProcessResult certs =
      RunProcess({"/bin/bash", GEN_DEV_CERTS_PATH, dir.Sub("certs")});
  ASSERT_EQ(certs.exit_code, 0) << certs.err;

  // The checked endpoint, up until the test takes it down. (The first check
  // pass runs before the agent's link is open: a failure then would raise
  // its alarm with nowhere to send it.)
  std::atomic<bool> endpoint_up{true};
  auto http = std::make_unique<httplib::Server>();
  http->Get("/shop",
            [&endpoint_up](const httplib::Request&, httplib::Response& res) {
              res.status = endpoint_up ? 200 : 503;
              res.set_content("shop", "text/plain");
            });
  LoopbackServer endpoint(std::move(http), /*tls=*/false);

  dir.Write("web.yml", std::string(kWebConfig) + kLoginHash + "\n");
  Subprocess sink(
      SinkCommand(dir, {"--prometheus-listen", "127.0.0.1:0", "--stale-after",
                        std::to_string(kStaleSeconds) + "s",
                        "--web.config.file", dir.Sub("web.yml")}));
  ASSERT_TRUE(sink.WaitForErrorOutput("/metrics", seconds(20))) << sink.err();
  std::smatch ports;
  ASSERT_TRUE(std::regex_search(
      sink.err(), ports,
      std::regex(R"(\(port (\d+)\)\n.*https://127\.0\.0\.1:(\d+)/metrics)")))
      << sink.err();
  const std::string sink_port = ports[1].str();
  const std::string metrics_port = ports[2].str();

  PrometheusServer prometheus(dir, "127.0.0.1:" + metrics_port);
  ASSERT_TRUE(prometheus.WaitReady({&sink}, seconds(30)))
      << prometheus.process().err();

  Subprocess agent_a({MONITOR_CLIENT_PATH},
                     {{"TOLMIR_MONITOR_CLIENT_PATH",
                       AgentDir(dir, "prom-a", sink_port,
                                "  checks:\n"
                                "    - name: 网店\n"
                                "      no: shop-1\n"
                                "      uri: " +
                                    endpoint.Url("/shop") + "\n")}});
  auto agent_b = std::make_unique<Subprocess>(
      std::vector<std::string>{MONITOR_CLIENT_PATH},
      std::map<std::string, std::optional<std::string>>{
          {"TOLMIR_MONITOR_CLIENT_PATH",
           AgentDir(dir, "prom-b", sink_port, "")}});
  std::vector<Subprocess*> children = {&sink, &prometheus.process(), &agent_a,
                                       agent_b.get()};

  // Polls `expr` until `done` holds for its answer; returns the last answer.
  auto await = [&](const std::string& expr,
                   const std::function<bool(const std::vector<Sample>&)>& done,
                   seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<Sample> last;
    for (;;) {
      if (std::optional<std::vector<Sample>> got = prometheus.Query(expr)) {
        last = *got;
        if (done(last)) return last;
      }
      if (std::chrono::steady_clock::now() >= end) {
        ADD_FAILURE() << "gave up waiting on " << expr << " (" << last.size()
                      << " series)";
        return last;
      }
      Pump(children, milliseconds(250));
    }
  };
  auto value_is = [](const char* value) {
    return [value](const std::vector<Sample>& s) {
      return s.size() == 1 && s[0].value == value;
    };
  };

  // Each agent's memory total is the host's.
  const std::vector<Sample> totals = await(
      "monitor_memory_total_bytes",
      [](const std::vector<Sample>& s) { return s.size() == 2; }, seconds(30));
  ASSERT_EQ(totals.size(), 2u);
  std::vector<std::string> agents;
  for (const Sample& s : totals) {
    agents.push_back(s.labels.at("sys_no"));
    uint64_t bytes = 0;
    ASSERT_TRUE(absl::SimpleAtoi(s.value, &bytes)) << s.value;
    EXPECT_EQ(bytes, testing::MemTotalBytes()) << s.labels.at("sys_no");
  }
  EXPECT_THAT(agents, ::testing::UnorderedElementsAre("prom-a", "prom-b"));
  char hostname[256] = {};
  gethostname(hostname, sizeof hostname - 1);
  const std::vector<Sample> info = await(
      R"(monitor_system_info{sys_no="prom-b"})", value_is("1"), seconds(10));
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].labels.at("hostname"), hostname);
  EXPECT_EQ(info[0].labels.at("os"), "linux");

  // A failing check is an alarming item, and 0 after its restore.
  endpoint_up = false;
  const std::string item = R"(monitor_alarm_item_alarming{sys_no="prom-a"})";
  const std::vector<Sample> alarming = await(item, value_is("1"), seconds(20));
  ASSERT_EQ(alarming.size(), 1u) << agent_a.out();
  const std::map<std::string, std::string> want = {
      {"business_no", "shop-1"},
      {"business_name", "网店"},
      {"uri", endpoint.Url("/shop")},
      {"type", "statusCheck"}};
  for (const auto& [name, value] : want) {
    EXPECT_EQ(alarming[0].labels.at(name), value) << name;
  }
  endpoint_up = true;
  await(item, value_is("0"), seconds(20));
  EXPECT_THAT(prometheus.Query(R"(monitor_alarm_reports_total{sys_no="prom-a",)"
                               R"(type="statusCheck",status="restore"})"),
              ::testing::Optional(
                  ::testing::Contains(::testing::Field(&Sample::value, "1"))));
  EXPECT_THAT(
      prometheus.Query(R"(monitor_alarm_item_alarming{sys_no="prom-b"})"),
      ::testing::Optional(::testing::IsEmpty()));

  // A full scrape, every family filled, keeps to Prometheus' conventions.
  {
    httplib::SSLClient scrape("tolmir-monitor", std::stoi(metrics_port),
                              dir.Sub("certs/client.pem"),
                              dir.Sub("certs/client-key.pem"));
    scrape.set_hostname_addr_map({{"tolmir-monitor", "127.0.0.1"}});
    scrape.set_ca_cert_path(dir.Sub("certs/ca.pem"));
    scrape.enable_server_certificate_verification(true);
    httplib::Result anonymous = scrape.Get("/metrics");
    ASSERT_TRUE(anonymous) << anonymous.error();
    EXPECT_EQ(anonymous->status, 401);
    scrape.set_basic_auth("prometheus", "s3cret");
    httplib::Result r = scrape.Get("/metrics");
    ASSERT_TRUE(r && r->status == 200);
    EXPECT_THAT(r->body, ::testing::HasSubstr("monitor_cpu_busy_ratio{"));
    const std::string file = dir.Sub("scrape.txt");
    std::ofstream(file) << r->body;
    ProcessResult lint = RunProcess(
        {"/bin/sh", "-c",
         std::string(PROMTOOL_PATH) + " check metrics < '" + file + "'"});
    EXPECT_EQ(lint.exit_code, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");
  }

  // Agent b stops: its series stay for the staleness time, then go; a's
  // stay.
  agent_b->Signal(SIGTERM);
  agent_b->Finish(seconds(20));
  const absl::Time stopped = absl::Now();
  children = {&sink, &prometheus.process(), &agent_a};
  await(R"({sys_no="prom-b"})",
        [](const std::vector<Sample>& s) { return s.empty(); },
        seconds(kStaleSeconds + 20));
  // Its last report came at most a second before the stop.
  EXPECT_GE(absl::Now() - stopped, absl::Seconds(kStaleSeconds - 1));
  EXPECT_THAT(
      prometheus.Query(R"(monitor_memory_total_bytes{sys_no="prom-a"})"),
      ::testing::Optional(::testing::SizeIs(1)));
  EXPECT_THAT(prometheus.Query("monitor_sink_agents"),
              ::testing::Optional(::testing::ElementsAre(
                  ::testing::Field(&Sample::value, "1"))));

  agent_a.Signal(SIGTERM);
  agent_a.Finish(seconds(20));
  EXPECT_TRUE(prometheus.Stop()) << prometheus.process().err();
  sink.Signal(SIGTERM);
  ProcessResult s = sink.Finish(seconds(20));
  EXPECT_EQ(s.exit_code, 0) << s.err;
  // The JSON lines went on beside it.
  EXPECT_THAT(s.out,
              ::testing::HasSubstr(R"("method":"AddMemoryCurrentMonitor")"));
  EXPECT_THAT(s.out, ::testing::HasSubstr(R"("sysNo":"prom-b")"));
  EXPECT_THAT(s.out, ::testing::HasSubstr(R"("businessNo":"shop-1")"));
}

TEST(PrometheusSinkTest, RefusesABadMetricsAddressOrStalenessTime) {
  const TempDir dir;
  ASSERT_EQ(
      RunProcess({"/bin/bash", GEN_DEV_CERTS_PATH, dir.Sub("certs")}).exit_code,
      0);
  struct Case {
    std::vector<std::string> flags;
    int exit_code;
    const char* says;
  };
  // A port taken by a listener of this test.
  const int busy_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(busy_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy_fd, 1), 0);
  getsockname(busy_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const Case cases[] = {
      {{"--prometheus-listen", "9464"}, 2, "needs ADDR:PORT"},
      {{"--prometheus-listen", "127.0.0.1:http"}, 2, "needs ADDR:PORT"},
      {{"--prometheus-listen", "127.0.0.1:1,127.0.0.1:2"},
       2,
       "needs ADDR:PORT"},
      {{"--prometheus-listen", "127.0.0.1:0", "--stale-after", "0s"},
       2,
       "--stale-after needs a duration"},
      {{"--prometheus-listen", "127.0.0.1:0", "--stale-after", "five"},
       2,
       "--stale-after needs a duration"},
      {{"--prometheus-listen", busy}, 1, "cannot serve metrics on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.back());
    ProcessResult r = RunProcess(SinkCommand(dir, c.flags));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.says));
  }
  close(busy_fd);
}

TEST(PrometheusExamplesTest, PromtoolAcceptsTheConfigurationAndTheRules) {
  const std::string examples = EXAMPLES_DIR;
  for (const std::vector<std::string>& argv :
       std::vector<std::vector<std::string>>{
           {PROMTOOL_PATH, "check", "config", examples + "/prometheus.yml"},
           {PROMTOOL_PATH, "check", "rules", examples + "/monitor-rules.yml"},
           // The alerts fire when they should and only then.
           {PROMTOOL_PATH, "test", "rules", RULES_TEST_PATH}}) {
    ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, 0) << argv[1] << " " << argv[2] << "\n"
                              << r.out << r.err;
  }
}

}  // namespace
}  // namespace monitor
