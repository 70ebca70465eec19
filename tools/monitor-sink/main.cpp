// monitor-sink: the reference receiver of the agent's reports. Serves
// MonitorService over TLS (by default requiring a client certificate signed
// by the given CA), prints one JSON line per report to standard output and
// answers every report with code 0.
//
//   monitor-sink --listen 127.0.0.1:50051 --ca ca.pem --cert server.pem
//                --key server-key.pem [--no-client-auth | --bind-sys-no]
//                [--summary] [--fail-every N] [--prometheus-listen ADDR:PORT
//                [--stale-after DURATION]] [limits]
//
// Limits, so that a hostile or broken client cannot grow the sink until it
// dies: --max-message-bytes (a larger report is refused with
// RESOURCE_EXHAUSTED; default 1 MiB), --max-streams (concurrent calls per
// connection; 100), --memory-quota (what gRPC may hold for all calls; 256
// MiB), and with the metrics endpoint --max-agents (sysNo values tracked;
// 10000) and --max-alarm-items (per agent; 1000): a report beyond those is
// refused with RESOURCE_EXHAUSTED and counted in
// monitor_sink_refused_reports_total.
//
// With --bind-sys-no, a report is taken only under a sysNo that its client
// certificate names (its common name or a DNS name); any other is refused
// with PERMISSION_DENIED, not printed, and counted in
// monitor_sink_refused_reports_total. A report with an empty sysNo takes
// the certificate's name (the common name, else the first DNS name).
//
// With --fail-every N, every Nth report is refused with UNAVAILABLE and not
// printed (a flaky receiver, for the soak).
// With --prometheus-listen, the latest reports of every agent are also served
// as Prometheus metrics at http://ADDR:PORT/metrics (metrics_endpoint.h); an
// agent silent for longer than --stale-after (default 5m) loses its series.
// --web.config.file (web_config.h) gives it TLS (https://), client
// certificates and logins. Without TLS it takes a loopback address only,
// unless --web.listen-any says otherwise: what it serves and the login would
// travel in the clear. With TLS any address is taken.
// Each line: {"method":"AddDiskCurrentMonitor","received":"<RFC 3339>",
// "report":{...}} with the report's proto field names, defaults included.
// With --summary, a short line per report for people also goes to standard
// error: the time, the kind of report and its fields that are set.
// Ends cleanly on SIGINT or SIGTERM.
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "api/service.grpc.pb.h"
#include "fleet_metrics.h"
#include "grpcpp/grpcpp.h"
#include "grpcpp/security/server_credentials.h"
#include "metrics_endpoint.h"
#include "web_config.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

constexpr char kUsage[] =
    "usage: monitor-sink --listen HOST:PORT --ca FILE --cert FILE --key FILE "
    "[--no-client-auth | --bind-sys-no] [--summary] [--fail-every N] "
    "[--prometheus-listen ADDR:PORT [--stale-after DURATION] "
    "[--web.config.file FILE] [--web.listen-any]] "
    "[--max-message-bytes N] [--max-streams N] [--memory-quota BYTES] "
    "[--max-agents N] [--max-alarm-items N]\n";

struct Options {
  std::string listen;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool client_auth = true;
  bool bind_sys_no = false;  // reports only under the certificate's names
  bool summary = false;
  int fail_every = 0;             // every Nth report is refused (0: none)
  std::string prometheus_listen;  // empty: no metrics endpoint
  absl::Duration stale_after = absl::Minutes(5);
  std::string web_config_file;  // TLS and logins for /metrics
  bool web_listen_any = false;  // plain /metrics beyond loopback
  int64_t max_message_bytes = 1 << 20;
  int64_t max_streams = 100;
  int64_t memory_quota = 256 << 20;
  monitor::sink::FleetLimits fleet_limits;
};

// A whole number from 1 to `most`, for a limit.
bool ParseLimit(const std::string& value, int64_t most, int64_t* out) {
  int64_t n = 0;
  if (!absl::SimpleAtoi(value, &n) || n < 1 || n > most) return false;
  *out = n;
  return true;
}

// ADDR:PORT with a numeric port; the address in brackets for IPv6.
bool IsAddressAndPort(const std::string& value) {
  const size_t colon = value.rfind(':');
  int port = 0;
  return colon != std::string::npos && colon > 0 &&
         absl::SimpleAtoi(value.substr(colon + 1), &port) && port >= 0 &&
         port <= 65535 && value.find(',') == std::string::npos;
}

// The address of ADDR:PORT, without the brackets of an IPv6 one.
std::string HostOf(const std::string& address) {
  std::string host = address.substr(0, address.rfind(':'));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

bool IsLoopback(const std::string& host) {
  return host.rfind("127.", 0) == 0 || host == "::1";
}

// Parses the flags, as "--name value" or "--name=value". On an error prints
// it with the usage to standard error and returns nothing.
std::optional<Options> ParseFlags(int argc, char** argv, bool* help) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      *help = true;
      return std::nullopt;
    }
    if (arg == "--no-client-auth") {
      options.client_auth = false;
      continue;
    }
    if (arg == "--summary") {
      options.summary = true;
      continue;
    }
    if (arg == "--bind-sys-no") {
      options.bind_sys_no = true;
      continue;
    }
    if (arg == "--web.listen-any") {
      options.web_listen_any = true;
      continue;
    }
    std::string value;
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "monitor-sink: flag needs a value: %s\n%s",
                   arg.c_str(), kUsage);
      return std::nullopt;
    }
    if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--ca") {
      options.ca_file = value;
    } else if (arg == "--cert") {
      options.cert_file = value;
    } else if (arg == "--key") {
      options.key_file = value;
    } else if (arg == "--fail-every") {
      options.fail_every = std::atoi(value.c_str());
    } else if (arg == "--prometheus-listen") {
      if (!IsAddressAndPort(value)) {
        std::fprintf(stderr,
                     "monitor-sink: --prometheus-listen needs ADDR:PORT, not "
                     "%s\n%s",
                     value.c_str(), kUsage);
        return std::nullopt;
      }
      options.prometheus_listen = value;
    } else if (arg == "--max-message-bytes" || arg == "--max-streams" ||
               arg == "--memory-quota" || arg == "--max-agents" ||
               arg == "--max-alarm-items") {
      int64_t n = 0;
      constexpr int64_t kMost = std::numeric_limits<int32_t>::max();
      if (!ParseLimit(value, kMost, &n)) {
        std::fprintf(stderr,
                     "monitor-sink: %s needs a whole number from 1 to %lld, "
                     "not %s\n%s",
                     arg.c_str(), static_cast<long long>(kMost), value.c_str(),
                     kUsage);
        return std::nullopt;
      }
      if (arg == "--max-message-bytes") options.max_message_bytes = n;
      if (arg == "--max-streams") options.max_streams = n;
      if (arg == "--memory-quota") options.memory_quota = n;
      if (arg == "--max-agents") options.fleet_limits.max_agents = n;
      if (arg == "--max-alarm-items") options.fleet_limits.max_alarm_items = n;
    } else if (arg == "--web.config.file") {
      options.web_config_file = value;
    } else if (arg == "--stale-after") {
      if (!absl::ParseDuration(value, &options.stale_after) ||
          options.stale_after <= absl::ZeroDuration() ||
          options.stale_after == absl::InfiniteDuration()) {
        std::fprintf(stderr,
                     "monitor-sink: --stale-after needs a duration such as "
                     "90s or 5m, not %s\n%s",
                     value.c_str(), kUsage);
        return std::nullopt;
      }
    } else {
      std::fprintf(stderr, "monitor-sink: unknown flag: %s\n%s", arg.c_str(),
                   kUsage);
      return std::nullopt;
    }
  }
  if (options.listen.empty() || options.ca_file.empty() ||
      options.cert_file.empty() || options.key_file.empty()) {
    std::fprintf(stderr,
                 "monitor-sink: --listen, --ca, --cert and --key are "
                 "required\n%s",
                 kUsage);
    return std::nullopt;
  }
  if (options.bind_sys_no && !options.client_auth) {
    std::fprintf(stderr,
                 "monitor-sink: --bind-sys-no needs client certificates: "
                 "not with --no-client-auth\n%s",
                 kUsage);
    return std::nullopt;
  }
  return options;
}

bool ReadFile(const std::string& path, std::string* text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "monitor-sink: open %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text->append(buffer, n);
  }
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  if (!ok) std::fprintf(stderr, "monitor-sink: read %s failed\n", path.c_str());
  return ok;
}

// The fields of `m` that are set, as "name=value" joined by blanks; nested
// records in braces, at most three elements of a list and its length.
std::string SetFields(const google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  // A restore's status 0 is the default and not "set"; people want to see it.
  if (const FieldDescriptor* status =
          m.GetDescriptor()->FindFieldByName("status");
      status != nullptr && !r->HasField(m, status)) {
    fields.insert(fields.begin(), status);
  }
  std::string out;
  for (const FieldDescriptor* f : fields) {
    if (f->name() == "sysNo" || f->name() == "time") continue;
    if (!out.empty()) out += ' ';
    out += f->name() + "=";
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      out += "[" + std::to_string(n) + "]";
      for (int i = 0; i < n && i < 3; ++i) {
        out += f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE
                   ? "{" + SetFields(r->GetRepeatedMessage(m, f, i)) + "}"
                   : "";
      }
      if (n > 3) out += "...";
      continue;
    }
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        out += r->GetString(m, f);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        out += absl::StrFormat("%g", r->GetDouble(m, f));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        out += absl::StrFormat("%g", r->GetFloat(m, f));
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        out += std::to_string(r->GetInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        out += std::to_string(r->GetInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        out += std::to_string(r->GetUInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out += std::to_string(r->GetUInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        out += "{" + SetFields(r->GetMessage(m, f)) + "}";
        break;
      default:
        out += "?";
    }
  }
  return out;
}

// Prints the reports, one whole line at a time, flushed at once so that a
// pipe or file sees each report as it arrives.
class ReportPrinter {
 public:
  explicit ReportPrinter(bool summary) : summary_(summary) {}

  void Print(std::string_view method, const google::protobuf::Message& report) {
    const std::string received = absl::FormatTime(
        "%Y-%m-%dT%H:%M:%E3S%Ez", absl::Now(), absl::LocalTimeZone());
    google::protobuf::util::JsonPrintOptions json;
    json.preserve_proto_field_names = true;
    json.always_print_primitive_fields = true;
    std::string body;
    if (!google::protobuf::util::MessageToJsonString(report, &body, json)
             .ok()) {
      body = "null";
    }
    std::string line = "{\"method\":\"";
    line.append(method);
    line += "\",\"received\":\"" + received + "\",\"report\":" + body + "}\n";
    std::string summary;
    if (summary_) {
      std::string_view kind = method;
      if (kind.substr(0, 3) == "Add") kind.remove_prefix(3);
      summary = absl::StrFormat(
          "%s %-24s %s\n",
          absl::FormatTime("%H:%M:%S", absl::Now(), absl::LocalTimeZone()),
          kind, SetFields(report));
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (summary_) {
      std::fwrite(summary.data(), 1, summary.size(), stderr);
      std::fflush(stderr);
    }
  }

 private:
  bool summary_;
  std::mutex mu_;
};

// The names the verified client certificate gives its holder: the common
// names first, then the DNS names.
std::vector<std::string> CertificateNames(
    const grpc::CallbackServerContext& context) {
  std::vector<std::string> names;
  const std::shared_ptr<const grpc::AuthContext> auth = context.auth_context();
  if (auth == nullptr) return names;
  for (const char* property :
       {GRPC_X509_CN_PROPERTY_NAME, GRPC_PEER_DNS_PROPERTY_NAME}) {
    for (const grpc::string_ref& value : auth->FindPropertyValues(property)) {
      if (!value.empty()) names.emplace_back(value.data(), value.size());
    }
  }
  return names;
}

class SinkService final : public service::MonitorService::CallbackService {
 public:
  // `fleet` may be null (no metrics endpoint).
  SinkService(ReportPrinter* printer, monitor::sink::FleetMetrics* fleet,
              int fail_every, bool bind_sys_no)
      : printer_(printer),
        fleet_(fleet),
        fail_every_(fail_every),
        bind_sys_no_(bind_sys_no) {}

#define SINK_METHOD(Name, Request)                                          \
  grpc::ServerUnaryReactor* Name(grpc::CallbackServerContext* context,      \
                                 const service::Request* request,           \
                                 service::ResultResponse* reply) override { \
    return Answer(context, #Name, *request, reply);                         \
  }
  SINK_METHOD(AddSystemInfoMonitor, SystemInfoMonitor)
  SINK_METHOD(AddAlarmInfoMonitor, AlarmInfoMonitor)
  SINK_METHOD(AddBasisCurrentMonitor, BasisCurrentMonitor)
  SINK_METHOD(AddMemoryCurrentMonitor, MemoryCurrentMonitor)
  SINK_METHOD(AddDiskCurrentMonitor, DiskCurrentMonitor)
  SINK_METHOD(AddNetworkCurrentMonitor, NetworkCurrentMonitor)
#undef SINK_METHOD

 private:
  template <typename Report>
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* context,
                                   std::string_view method,
                                   const Report& received,
                                   service::ResultResponse* reply) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    if (fail_every_ > 0 && ++calls_ % fail_every_ == 0) {
      reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                   "refused by --fail-every"));
      return reactor;
    }
    const Report* report = &received;
    Report named;
    if (bind_sys_no_) {
      const std::vector<std::string> names = CertificateNames(*context);
      if (received.sysno().empty() && !names.empty()) {
        named = received;
        named.set_sysno(names.front());
        report = &named;
      } else if (std::find(names.begin(), names.end(), received.sysno()) ==
                 names.end()) {
        if (fleet_ != nullptr) {
          fleet_->CountRefused("sys_no_not_in_certificate");
        }
        reactor->Finish(
            grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                         "sysNo is not a name of the client certificate"));
        return reactor;
      }
    }
    if (fleet_ != nullptr && !fleet_->Record(*report, absl::Now())) {
      reactor->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                   "the sink's limit of agents or alarm "
                                   "items is reached"));
      return reactor;
    }
    printer_->Print(method, *report);
    reply->set_code(0);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  ReportPrinter* printer_;
  monitor::sink::FleetMetrics* fleet_;
  const int fail_every_;
  const bool bind_sys_no_;
  std::atomic<long> calls_{0};
};

#ifdef _WIN32
std::atomic<bool> stop_requested{false};
extern "C" void OnStopSignal(int) { stop_requested = true; }
#endif

// Blocks SIGINT and SIGTERM in this and every later thread, so that only the
// waiting main thread takes them. Call before any thread starts.
void HoldStopSignals() {
#ifdef _WIN32
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#else
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

void WaitForStopSignal() {
#ifdef _WIN32
  while (!stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
#else
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  bool help = false;
  std::optional<Options> options = ParseFlags(argc, argv, &help);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!options) return 2;

  grpc::SslServerCredentialsOptions ssl(
      options->client_auth
          ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
          : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (!ReadFile(options->ca_file, &ssl.pem_root_certs) ||
      !ReadFile(options->cert_file, &pair.cert_chain) ||
      !ReadFile(options->key_file, &pair.private_key)) {
    return 1;
  }
  ssl.pem_key_cert_pairs.push_back(std::move(pair));

  HoldStopSignals();
  // The metrics endpoint first (after the signal mask, which its threads
  // inherit), so that an address in use ends the sink before it serves.
  std::shared_ptr<monitor::sink::FleetMetrics> fleet;
  std::unique_ptr<monitor::sink::MetricsEndpoint> endpoint;
  if (!options->prometheus_listen.empty()) {
    fleet = std::make_shared<monitor::sink::FleetMetrics>(
        options->stale_after, options->fleet_limits);
    monitor::sink::WebConfig web;
    if (!options->web_config_file.empty()) {
      absl::StatusOr<monitor::sink::WebConfig> loaded =
          monitor::sink::LoadWebConfig(options->web_config_file);
      if (!loaded.ok()) {
        std::fprintf(stderr, "monitor-sink: --web.config.file %s\n",
                     std::string(loaded.status().message()).c_str());
        return 2;
      }
      web = *std::move(loaded);
    }
    // Reports name hosts, checks and URIs: in the clear only on loopback,
    // unless asked.
    const std::string host = HostOf(options->prometheus_listen);
    if (!web.tls() && !options->web_listen_any && !IsLoopback(host)) {
      std::fprintf(stderr,
                   "monitor-sink: --prometheus-listen %s is not a loopback "
                   "address, and /metrics has no TLS: give tls_server_config "
                   "in --web.config.file, or --web.listen-any to serve it "
                   "there in the clear\n%s",
                   options->prometheus_listen.c_str(), kUsage);
      return 2;
    }
    absl::StatusOr<std::unique_ptr<monitor::sink::MetricsEndpoint>> created =
        monitor::sink::MetricsEndpoint::Create(std::move(web), fleet);
    if (!created.ok()) {
      std::fprintf(stderr, "monitor-sink: --web.config.file %s: %s\n",
                   options->web_config_file.c_str(),
                   std::string(created.status().message()).c_str());
      return 2;
    }
    endpoint = *std::move(created);
    int port = 0;
    absl::SimpleAtoi(options->prometheus_listen.substr(
                         options->prometheus_listen.rfind(':') + 1),
                     &port);
    if (absl::Status started = endpoint->Start(host, port); !started.ok()) {
      std::fprintf(stderr, "monitor-sink: cannot serve metrics on %s: %s\n",
                   options->prometheus_listen.c_str(),
                   std::string(started.message()).c_str());
      return 1;
    }
  }
  ReportPrinter printer(options->summary);
  SinkService service(&printer, fleet.get(), options->fail_every,
                      options->bind_sys_no);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(options->listen, grpc::SslServerCredentials(ssl),
                           &port);
  builder.RegisterService(&service);
  builder.SetMaxReceiveMessageSize(
      static_cast<int>(options->max_message_bytes));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                             static_cast<int>(options->max_streams));
  grpc::ResourceQuota quota("monitor-sink");
  quota.Resize(static_cast<size_t>(options->memory_quota));
  builder.SetResourceQuota(quota);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "monitor-sink: cannot serve on %s\n",
                 options->listen.c_str());
    return 1;
  }
  std::fprintf(stderr, "monitor-sink: listening on %s (port %d)\n",
               options->listen.c_str(), port);
  if (endpoint) {
    const std::string address = options->prometheus_listen.substr(
        0, options->prometheus_listen.rfind(':'));
    std::fprintf(stderr,
                 "monitor-sink: Prometheus metrics on %s://%s:%d/metrics "
                 "(stale after %s)\n",
                 endpoint->tls() ? "https" : "http", address.c_str(),
                 endpoint->port(),
                 absl::FormatDuration(options->stale_after).c_str());
  }
  std::fflush(stderr);

  WaitForStopSignal();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  endpoint.reset();
  std::fflush(stdout);
  std::fprintf(stderr, "monitor-sink: stopped\n");
  return 0;
}
