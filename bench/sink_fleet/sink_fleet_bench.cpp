// monitor-sink under a fleet: AGENTS simulated agents (default 1,000) report
// at the agent's default schedules (basic every 3 s, memory and network every
// 5 s, disk every 10 s, all on the wall clock's seconds as the agents' cron
// schedules fire; system information at start) over mutual TLS with the
// development certificates. Each simulated agent has a channel, and so a TLS
// connection, of its own, as a real agent does; CHANNELS below AGENTS shares
// each connection among several sys-no values instead.
//
// Two runs of SECONDS each (default 60), after a warm-up: the sink with its
// JSON lines only (standard output to /dev/null), and with the Prometheus
// endpoint as well, scraped every 15 s (the example configuration's interval)
// with gzip as Prometheus asks for it, each time as the largest burst of
// reports begins. For each: the sink's CPU time (user +
// system, all threads, from /proc), resident memory (end and peak), threads
// and the reports' round trips; for the second, the scrape's time and size
// (10 more scrapes back to back after the run), and the round trips of the
// reports made while a scrape was in progress. With "tls" after the counts,
// /metrics is served and scraped over TLS (the development server
// certificate, checked against its CA).
//
// usage: sink_fleet_bench [SECONDS [AGENTS [CHANNELS [tls]]]]   (./dev bench)
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "api/service.grpc.pb.h"
#include "sink_process.h"
#include "subprocess.h"
#include "temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using monitor::testing::TempDir;

using monitor::bench::ReadAll;
using Sink = monitor::bench::SinkProcess;

// --- the sink, as a process of its own --------------------------------------

struct ProcSample {
  double cpu_seconds = 0;  // user + system
  long rss_kib = 0;
  long hwm_kib = 0;  // peak resident
  int threads = 0;
};

ProcSample ReadProc(pid_t pid) {
  ProcSample s;
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren != std::string::npos) {
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    s.cpu_seconds = static_cast<double>(utime + stime) /
                    static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::istringstream status(
      ReadAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kib = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  return s;
}

// --- the simulated fleet -----------------------------------------------------

struct Call {
  int64_t second;  // of the wall clock, when the schedules fired it
  Clock::time_point start, end;
  bool ok = false;
};

// Report round trips, gathered from gRPC's callback threads.
class Calls {
 public:
  void Add(const Call& call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
  }
  std::vector<Call> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(calls_);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

class Fleet {
 public:
  Fleet(const TempDir& dir, int port, int agents, int channels)
      : agents_(agents) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = ReadAll(dir.Sub("certs/ca.pem"));
    ssl.pem_cert_chain = ReadAll(dir.Sub("certs/client.pem"));
    ssl.pem_private_key = ReadAll(dir.Sub("certs/client-key.pem"));
    auto credentials = grpc::SslCredentials(ssl);
    for (int i = 0; i < channels; ++i) {
      grpc::ChannelArguments args;
      args.SetSslTargetNameOverride("tolmir-monitor");
      // A connection per channel, as separate agents have (gRPC would share
      // one among channels of equal settings).
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
      auto channel = grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(port), credentials, args);
      stubs_.push_back(service::MonitorService::NewStub(channel));
      channels_.push_back(std::move(channel));
    }
  }

  // Waits until every channel is connected; false after `timeout`.
  bool Connect(absl::Duration timeout) {
    const auto deadline =
        std::chrono::system_clock::now() + absl::ToChronoMilliseconds(timeout);
    for (auto& channel : channels_) {
      if (!channel->WaitForConnected(deadline)) return false;
    }
    return true;
  }

  // The reports due at second `second` of the wall clock (plus system
  // information and alarms when `start`), sent without waiting.
  void Fire(int64_t second, bool start) {
    second_ = second;
    const std::string time =
        absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", absl::FromUnixSeconds(second),
                         absl::LocalTimeZone());
    for (int a = 0; a < agents_; ++a) {
      const std::string sys_no = absl::StrFormat("bench-%04d", a);
      if (start) {
        SendSystemInfo(a, sys_no, time);
        SendAlarms(a, sys_no);
      }
      if (second % 3 == 0) SendBasic(a, sys_no, time);
      if (second % 5 == 0) SendMemory(a, sys_no, time);
      if (second % 5 == 0) SendNetwork(a, sys_no, time);
      if (second % 10 == 0) SendDisk(a, sys_no, time);
    }
  }

  // Waits until every call sent has ended.
  void Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }

  Calls& calls() { return calls_; }

 private:
  template <typename Request>
  struct Pending {
    int64_t second;
    grpc::ClientContext context;
    Request request;
    service::ResultResponse reply;
    Clock::time_point start;
  };

  template <typename Request, typename Method>
  void Send(int agent, Request request, Method method) {
    auto* call = new Pending<Request>;
    call->second = second_;
    call->request = std::move(request);
    call->context.set_deadline(std::chrono::system_clock::now() +
                               std::chrono::seconds(10));
    call->start = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++in_flight_;
    }
    method(stubs_[agent % stubs_.size()]->async(), &call->context,
           &call->request, &call->reply, [this, call](grpc::Status status) {
             calls_.Add({call->second, call->start, Clock::now(), status.ok()});
             delete call;
             std::lock_guard<std::mutex> lock(mu_);
             if (--in_flight_ == 0) idle_.notify_all();
           });
  }

  // Fire's thread only.
  double Jitter(double base) {
    return base * std::uniform_real_distribution<double>(0.5, 1.5)(random_);
  }

  void SendSystemInfo(int a, const std::string& sys_no,
                      const std::string& time) {
    service::SystemInfoMonitor r;
    r.set_sysno(sys_no);
    r.set_hostname(absl::StrFormat("host-%04d.example.net", a));
    r.set_os("linux");
    r.set_platform("debian");
    r.set_platformfamily("debian");
    r.set_platformversion("12.5");
    r.set_kernelversion("6.1.0-18-amd64");
    r.set_cpuphysicalcnt(4);
    r.set_cpulogicalcnt(8);
    r.set_time(time);
    Send(a, std::move(r), [](auto* async, auto&&... args) {
      async->AddSystemInfoMonitor(std::forward<decltype(args)>(args)...);
    });
  }

  // One HTTP check alarming on every agent; a certificate alarm on one in
  // ten.
  void SendAlarms(int a, const std::string& sys_no) {
    auto method = [](auto* async, auto&&... args) {
      async->AddAlarmInfoMonitor(std::forward<decltype(args)>(args)...);
    };
    service::AlarmInfoMonitor r;
    r.set_sysno(sys_no);
    r.set_status(1);
    r.set_type("statusCheck");
    r.set_alarminfo(
        "2024-07-28 09:30:00 网店 无法访问：https://shop.example.net/<br>");
    auto* item = r.add_alarmlist();
    item->set_businessno("shop-1");
    item->set_businessname("网店");
    item->set_uri("https://shop.example.net/health");
    Send(a, r, method);
    if (a % 10 == 0) {
      r.set_type("certExpire");
      item->set_businessno("cert-1");
      item->set_businessname("证书");
      item->set_uri("https://shop.example.net/");
      Send(a, std::move(r), method);
    }
  }

  void SendBasic(int a, const std::string& sys_no, const std::string& time) {
    service::BasisCurrentMonitor r;
    r.set_sysno(sys_no);
    r.set_cputotalpercent(Jitter(20));
    r.set_connections(static_cast<uint32_t>(Jitter(300)));
    r.set_loadavg1(Jitter(0.8));
    r.set_loadavg5(Jitter(0.7));
    r.set_loadavg15(Jitter(0.6));
    r.set_time(time);
    Send(a, std::move(r), [](auto* async, auto&&... args) {
      async->AddBasisCurrentMonitor(std::forward<decltype(args)>(args)...);
    });
  }

  void SendMemory(int a, const std::string& sys_no, const std::string& time) {
    service::MemoryCurrentMonitor r;
    r.set_sysno(sys_no);
    r.set_virtualtotalmemory(16ull << 30);
    const auto free = static_cast<uint64_t>(Jitter(6e9));
    r.set_virtualfreememory(free);
    r.set_virtualusedmemory((16ull << 30) - free);
    r.set_swaptotalmemory(2ull << 30);
    r.set_swapfreememory(2ull << 30);
    r.set_time(time);
    Send(a, std::move(r), [](auto* async, auto&&... args) {
      async->AddMemoryCurrentMonitor(std::forward<decltype(args)>(args)...);
    });
  }

  // Three mounted disks with rates.
  void SendDisk(int a, const std::string& sys_no, const std::string& time) {
    service::DiskCurrentMonitor r;
    r.set_sysno(sys_no);
    for (const char* mount : {"/", "/boot", "/var"}) {
      auto* d = r.add_disklist();
      d->set_mountpoint(mount);
      d->set_total(100'000'000'000);
      d->set_used(static_cast<uint64_t>(Jitter(40e9)));
      d->set_readcount(Jitter(20));
      d->set_writecount(Jitter(30));
      d->set_readbytes(Jitter(400e3));
      d->set_writebytes(Jitter(600e3));
      d->set_readtime(1234);
      d->set_writetime(5678);
    }
    r.set_time(time);
    Send(a, std::move(r), [](auto* async, auto&&... args) {
      async->AddDiskCurrentMonitor(std::forward<decltype(args)>(args)...);
    });
  }

  // Two interfaces with rates.
  void SendNetwork(int a, const std::string& sys_no, const std::string& time) {
    service::NetworkCurrentMonitor r;
    r.set_sysno(sys_no);
    for (const char* name : {"eth0", "eth1"}) {
      auto* n = r.add_networklist();
      n->set_name(name);
      n->set_netbytesrecv(Jitter(50e3));
      n->set_netbytessent(Jitter(20e3));
      n->set_netpacketsrecv(Jitter(80));
      n->set_netpacketssent(Jitter(60));
    }
    r.set_time(time);
    Send(a, std::move(r), [](auto* async, auto&&... args) {
      async->AddNetworkCurrentMonitor(std::forward<decltype(args)>(args)...);
    });
  }

  int agents_;
  int64_t second_ = 0;  // being fired
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<service::MonitorService::Stub>> stubs_;
  Calls calls_;
  std::mutex mu_;
  std::condition_variable idle_;
  int in_flight_ = 0;
  std::mt19937 random_{42};
};

// --- scraping ----------------------------------------------------------------

// Whether /metrics is over TLS, and the CA of its certificate (set by main).
bool metrics_tls = false;
std::string metrics_ca;

std::unique_ptr<httplib::Client> MetricsClient(int port) {
  auto client = std::make_unique<httplib::Client>(
      (metrics_tls ? "https://tolmir-monitor:" : "http://127.0.0.1:") +
      std::to_string(port));
  if (metrics_tls) {
    client->set_hostname_addr_map({{"tolmir-monitor", "127.0.0.1"}});
    client->set_ca_cert_path(metrics_ca);
    client->enable_server_certificate_verification(true);
  }
  client->set_read_timeout(30);
  return client;
}

struct Scrape {
  Clock::time_point start, end;
  size_t bytes = 0;  // as sent (gzip when asked for)
  bool ok = false;
};

Scrape ScrapeOnce(int port, bool gzip) {
  std::unique_ptr<httplib::Client> client = MetricsClient(port);
  client->set_decompress(false);
  httplib::Headers headers = {
      {"Accept", "text/plain;version=0.0.4;q=0.5,*/*;q=0.1"}};
  if (gzip) headers.emplace("Accept-Encoding", "gzip");
  Scrape s;
  s.start = Clock::now();
  httplib::Result r = client->Get("/metrics", headers);
  s.end = Clock::now();
  s.ok = r && r->status == 200;
  if (r) s.bytes = r->body.size();
  return s;
}

size_t SeriesIn(int port) {
  httplib::Result r = MetricsClient(port)->Get("/metrics");
  if (!r) return 0;
  size_t n = 0;
  std::istringstream lines(r->body);
  std::string line;
  while (std::getline(lines, line)) {
    n += !line.empty() && line[0] != '#' && line.rfind("monitor_", 0) == 0;
  }
  return n;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * v.size()));
  return v[i];
}

// --- one run -----------------------------------------------------------------

struct RunResult {
  bool ok = false;
  double cpu_seconds = 0;
  double seconds = 0;
  long rss_kib = 0, hwm_kib = 0;
  int threads = 0;
  size_t calls = 0, failed = 0;
  std::vector<double> latency_ms;
  // Of the reports fired at the seconds divisible by 15: the largest bursts,
  // and in the run with the endpoint, the seconds of the scrapes.
  std::vector<double> latency_15_ms;
  std::vector<Scrape> scrapes, gzip_scrapes, plain_scrapes;
  size_t series = 0;
  double bench_cpu_seconds = 0;
};

double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sleeps until the next whole second of the wall clock; returns it.
int64_t NextSecond() {
  const absl::Time now = absl::Now();
  const int64_t next = absl::ToUnixSeconds(now) + 1;
  absl::SleepFor(absl::FromUnixSeconds(next) - now);
  return next;
}

RunResult Run(const TempDir& dir, bool prometheus, int seconds, int agents,
              int channels) {
  RunResult result;
  Sink sink(dir, prometheus, metrics_tls ? dir.Sub("web.yml") : "");
  if (!sink.ok()) {
    std::fprintf(stderr, "sink_fleet_bench: the sink did not start: %s\n",
                 sink.messages().c_str());
    return result;
  }
  Fleet fleet(dir, sink.port(), agents, channels);
  if (!fleet.Connect(absl::Seconds(120))) {
    std::fprintf(stderr, "sink_fleet_bench: not every channel connected\n");
    return result;
  }
  // Warm-up: system information and alarms, then 12 s of reports (every
  // schedule has fired, every series exists).
  int64_t second = NextSecond();
  fleet.Fire(second, /*start=*/true);
  for (int i = 0; i < 12; ++i) fleet.Fire(second = NextSecond(), false);
  fleet.Drain();
  fleet.calls().Clear();

  std::atomic<bool> done{false};
  std::mutex scrapes_mu;
  std::thread scraper;
  if (prometheus) {
    scraper = std::thread([&] {
      // Every 15 s, at the seconds when the basic, memory and network
      // schedules (every other time the disk one too) fire together: each
      // scrape meets the largest burst of reports.
      int64_t next = (absl::ToUnixSeconds(absl::Now()) / 15 + 1) * 15;
      while (!done) {
        if (absl::Now() < absl::FromUnixSeconds(next)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        next += 15;
        Scrape s = ScrapeOnce(sink.metrics_port(), /*gzip=*/true);
        std::lock_guard<std::mutex> lock(scrapes_mu);
        result.scrapes.push_back(s);
      }
    });
  }

  const ProcSample before = ReadProc(sink.pid());
  const double bench_before = OwnCpuSeconds();
  const auto start = Clock::now();
  for (int i = 0; i < seconds; ++i) fleet.Fire(NextSecond(), false);
  fleet.Drain();
  const ProcSample after = ReadProc(sink.pid());
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.bench_cpu_seconds = OwnCpuSeconds() - bench_before;
  done = true;
  if (scraper.joinable()) scraper.join();

  result.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  result.rss_kib = after.rss_kib;
  result.hwm_kib = after.hwm_kib;
  result.threads = after.threads;
  for (const Call& c : fleet.calls().Take()) {
    ++result.calls;
    result.failed += !c.ok;
    const double ms = Ms(c.end - c.start);
    result.latency_ms.push_back(ms);
    if (c.second % 15 == 0) result.latency_15_ms.push_back(ms);
  }
  if (prometheus) {
    for (int i = 0; i < 10; ++i) {
      result.gzip_scrapes.push_back(ScrapeOnce(sink.metrics_port(), true));
    }
    for (int i = 0; i < 10; ++i) {
      result.plain_scrapes.push_back(ScrapeOnce(sink.metrics_port(), false));
    }
    result.series = SeriesIn(sink.metrics_port());
    const ProcSample end = ReadProc(sink.pid());
    result.hwm_kib = end.hwm_kib;
  }
  result.ok = true;
  return result;
}

std::string ScrapeLine(const char* what, const std::vector<Scrape>& scrapes) {
  std::vector<double> ms;
  size_t bytes = 0, failed = 0;
  for (const Scrape& s : scrapes) {
    ms.push_back(Ms(s.end - s.start));
    bytes = std::max(bytes, s.bytes);
    failed += !s.ok;
  }
  return absl::StrFormat(
      "| %s | %zu | %.0f | %.0f | %.0f | %.2f MB | %zu |\n", what,
      scrapes.size(), Percentile(ms, 0.5), Percentile(ms, 0.99),
      ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()),
      static_cast<double>(bytes) / 1e6, failed);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int agents = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int channels = argc > 3 ? std::atoi(argv[3]) : agents;
  metrics_tls = argc > 4 && std::string(argv[4]) == "tls";
  if (seconds <= 0 || agents <= 0 || channels <= 0 || channels > agents ||
      (argc > 4 && !metrics_tls) || argc > 5) {
    std::fprintf(stderr,
                 "usage: sink_fleet_bench [SECONDS [AGENTS [CHANNELS [tls]]]] "
                 "(CHANNELS <= AGENTS)\n");
    return 2;
  }
  // Both ends of every connection live in the bench and the sink.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(channels + 256)) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, channels + 256);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  TempDir dir;
  monitor::testing::ProcessResult certs = monitor::testing::RunProcess(
      {"/bin/bash", GEN_DEV_CERTS_PATH, dir.Sub("certs")});
  if (certs.exit_code != 0) {
    std::fprintf(stderr, "sink_fleet_bench: gen-dev-certs.sh failed: %s\n",
                 certs.err.c_str());
    return 1;
  }
  metrics_ca = dir.Sub("certs/ca.pem");
  dir.Write("web.yml",
            "tls_server_config:\n  cert_file: certs/server.pem\n"
            "  key_file: certs/server-key.pem\n");
  std::printf(
      "monitor-sink, %d simulated agents on %d TLS connections, default "
      "schedules, %d s per run, /metrics over %s\n\n",
      agents, channels, seconds, metrics_tls ? "TLS" : "plain HTTP");
  std::fflush(stdout);

  const RunResult json =
      Run(dir, /*prometheus=*/false, seconds, agents, channels);
  const RunResult both =
      Run(dir, /*prometheus=*/true, seconds, agents, channels);
  if (!json.ok || !both.ok) return 1;

  std::printf(
      "| sink | reports/s | CPU s/min | CPU %% of a core | VmRSS MB (peak) | "
      "threads | report round trip p50 / p99 / max ms | failed |\n"
      "|---|---|---|---|---|---|---|---|\n");
  for (const auto& [name, r] :
       {std::pair<const char*, const RunResult&>{"JSON lines", json},
        {"JSON lines + Prometheus", both}}) {
    std::printf(
        "| %s | %.0f | %.2f | %.1f | %.1f (%.1f) | %d | %.1f / %.1f / %.1f | "
        "%zu |\n",
        name, static_cast<double>(r.calls) / r.seconds,
        r.cpu_seconds * 60 / r.seconds, r.cpu_seconds * 100 / r.seconds,
        static_cast<double>(r.rss_kib) / 1024,
        static_cast<double>(r.hwm_kib) / 1024, r.threads,
        Percentile(r.latency_ms, 0.5), Percentile(r.latency_ms, 0.99),
        r.latency_ms.empty()
            ? 0.0
            : *std::max_element(r.latency_ms.begin(), r.latency_ms.end()),
        r.failed);
  }
  std::printf(
      "\nReports fired at the seconds divisible by 15 (the largest bursts; "
      "in the second run, each with a scrape), round trip p50 / p99 / max "
      "ms:\n");
  for (const auto& [name, r] :
       {std::pair<const char*, const RunResult&>{"JSON lines", json},
        {"JSON lines + Prometheus", both}}) {
    std::printf(
        "  %s: %zu reports, %.1f / %.1f / %.1f\n", name, r.latency_15_ms.size(),
        Percentile(r.latency_15_ms, 0.5), Percentile(r.latency_15_ms, 0.99),
        r.latency_15_ms.empty() ? 0.0
                                : *std::max_element(r.latency_15_ms.begin(),
                                                    r.latency_15_ms.end()));
  }
  std::printf("Series exposed: %zu (monitor_*)\n\n", both.series);
  std::printf(
      "| scrape | count | p50 ms | p99 ms | max ms | size | failed |\n"
      "|---|---|---|---|---|---|---|\n");
  std::fputs(
      ScrapeLine("every 15 s during the run, gzip", both.scrapes).c_str(),
      stdout);
  std::fputs(
      ScrapeLine("back to back after it, gzip", both.gzip_scrapes).c_str(),
      stdout);
  std::fputs(
      ScrapeLine("back to back after it, plain", both.plain_scrapes).c_str(),
      stdout);
  std::printf(
      "\nThe bench's own CPU (the simulated agents): %.1f s and %.1f s per "
      "run\n",
      json.bench_cpu_seconds, both.bench_cpu_seconds);
  return 0;
}
