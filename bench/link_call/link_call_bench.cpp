// What one report costs the caller's process: MonitorServiceClient (the
// agent's send path) beside a bare synchronous call on the generated stub,
// both against one local monitor-sink over mutual TLS with the development
// certificates. Alternative send paths are measured by building them into
// the client and running this against the previous build's figures: the
// "sync stub" row is the reference in every run.
//
// Each measurement runs in a fresh process of its own (this executable with
// --child), so that one path's threads never poll for the other: the process
// opens its channel, makes 20 calls to warm up, then CALLS calls of
// AddBasisCurrentMonitor, either back to back or one every INTERVAL_MS
// (as the agent's firings come, spaced, so that every call finds gRPC
// asleep). Its CPU is user + system of all its threads (getrusage), so it
// holds on a loaded machine where wall time does not. ROUNDS rounds
// alternate the two paths; the table gives the median and the range.
//
// usage: link_call_bench [CALLS [INTERVAL_MS [ROUNDS]]]   (defaults 500 20 5)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "api/service.grpc.pb.h"
#include "config/settings.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "link/channel.h"
#include "link/client.h"
#include "sink_process.h"
#include "subprocess.h"
#include "temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using monitor::testing::TempDir;

double CpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// --- one measurement, in a process of its own --------------------------------

int Child(const std::string& path, const std::string& address,
          const std::string& base_dir, int calls, int interval_ms) {
  // As the agent runs: Abseil's lock-order check off.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  monitor::link::LoadedLinkCredentials loaded =
      monitor::link::LoadServerLinkCredentials(
          monitor::ResolveSettings(monitor::Config{}, base_dir).link_files);
  if (!loaded.credentials.ok()) {
    std::fprintf(stderr, "credentials: %s\n",
                 loaded.credentials.status().ToString().c_str());
    return 1;
  }
  std::shared_ptr<grpc::Channel> channel =
      monitor::link::OpenServerChannel(address, *loaded.credentials);
  service::BasisCurrentMonitor report;
  report.set_sysno("bench");
  report.set_cputotalpercent(12.5);
  report.set_connections(321);
  report.set_time("2024-07-28T09:30:00+08:00");

  std::function<bool()> call;
  std::unique_ptr<monitor::link::MonitorServiceClient> client;
  std::unique_ptr<service::MonitorService::Stub> stub;
  if (path == "client") {
    client = std::make_unique<monitor::link::MonitorServiceClient>(channel);
    call = [&] { return client->AddBasisCurrentMonitor(report).ok(); };
  } else {
    stub = service::MonitorService::NewStub(channel);
    call = [&] {
      grpc::ClientContext context;
      context.set_deadline(
          absl::ToChronoTime(absl::Now() + monitor::link::kCallDeadline));
      service::ResultResponse reply;
      return stub->AddBasisCurrentMonitor(&context, report, &reply).ok();
    };
  }
  for (int i = 0; i < 20; ++i) call();
  int failed = 0;
  const double cpu0 = CpuMicros();
  const Clock::time_point t0 = Clock::now();
  Clock::time_point next = t0;
  Clock::duration busy{};
  for (int i = 0; i < calls; ++i) {
    if (interval_ms > 0) {
      next += std::chrono::milliseconds(interval_ms);
      std::this_thread::sleep_until(next);
    }
    const Clock::time_point start = Clock::now();
    if (!call()) ++failed;
    busy += Clock::now() - start;
  }
  const double cpu = CpuMicros() - cpu0;
  std::printf("%.2f %.2f %d\n", cpu / calls,
              std::chrono::duration<double, std::micro>(busy).count() / calls,
              failed);
  return 0;
}

// --- the sink and the rounds
// ----------------------------------------------------

using monitor::bench::ReadAll;

struct Sample {
  double cpu_us = 0;
  double wall_us = 0;
};

std::string Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.0f (%.0f-%.0f)", v[v.size() / 2],
                v.front(), v.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--child") {
    return Child(argv[2], argv[3], argv[4], std::atoi(argv[5]),
                 std::atoi(argv[6]));
  }
  const int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  const int interval_ms = argc > 2 ? std::atoi(argv[2]) : 20;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (calls <= 0 || interval_ms < 0 || rounds <= 0) {
    std::fprintf(stderr,
                 "usage: link_call_bench [CALLS [INTERVAL_MS [ROUNDS]]]\n");
    return 2;
  }
  TempDir dir;
  monitor::testing::ProcessResult certs = monitor::testing::RunProcess(
      {"/bin/bash", GEN_DEV_CERTS_PATH, dir.Sub("certs")});
  if (certs.exit_code != 0) {
    std::fprintf(stderr, "link_call_bench: gen-dev-certs.sh failed: %s\n",
                 certs.err.c_str());
    return 1;
  }
  monitor::bench::SinkProcess sink(dir, /*prometheus=*/false);
  if (!sink.ok()) {
    std::fprintf(stderr, "link_call_bench: monitor-sink did not start\n");
    return 1;
  }
  const std::string address = "127.0.0.1:" + std::to_string(sink.port());
  const char* const paths[] = {"client", "sync stub"};
  std::vector<Sample> samples[2];
  const auto limit =
      std::chrono::milliseconds(60000 + 2L * calls * (interval_ms + 50));
  for (int r = 0; r < rounds; ++r) {
    for (int p = 0; p < 2; ++p) {
      monitor::testing::Subprocess child(
          {"/proc/self/exe", "--child", p == 0 ? "client" : "sync", address,
           dir.path(), std::to_string(calls), std::to_string(interval_ms)});
      monitor::testing::ProcessResult result = child.Finish(limit);
      Sample s;
      int failed = -1;
      if (result.exit_code != 0 ||
          std::sscanf(result.out.c_str(), "%lf %lf %d", &s.cpu_us, &s.wall_us,
                      &failed) != 3 ||
          failed != 0) {
        std::fprintf(stderr, "link_call_bench: %s round %d failed: %s%s\n",
                     paths[p], r + 1, result.out.c_str(), result.err.c_str());
        return 1;
      }
      samples[p].push_back(s);
    }
  }
  std::printf(
      "%d calls per process, %s, %d rounds; load %s\n\n"
      "| path | CPU µs per call, median (range) | wall µs per call |\n"
      "|---|---|---|\n",
      calls,
      interval_ms > 0
          ? ("one every " + std::to_string(interval_ms) + " ms").c_str()
          : "back to back",
      rounds, ReadAll("/proc/loadavg").substr(0, 14).c_str());
  for (int p = 0; p < 2; ++p) {
    std::vector<double> cpu, wall;
    for (const Sample& s : samples[p]) {
      cpu.push_back(s.cpu_us);
      wall.push_back(s.wall_us);
    }
    std::printf("| %s | %s | %s |\n", paths[p], Summary(cpu).c_str(),
                Summary(wall).c_str());
  }
  return 0;
}
