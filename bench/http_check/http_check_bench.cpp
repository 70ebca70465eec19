// Cost of one HTTP check pass of 100 checks against a loopback server,
// beside the same 100 requests made with plain libcurl calls (one handle per
// request, as the probe does). The difference per check is what the pass adds:
// URI parsing, status handling, logging, the alarm tables.
//
// The agent log of the pass goes to standard output, which is sent to
// /dev/null here; results are printed on standard error.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "checks/check_http.h"
#include "checks/http_probe.h"

namespace {

constexpr int kChecks = 100;

struct Loopback {
  httplib::Server server;
  int port = 0;
  std::thread thread;

  Loopback() {
    server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Loopback() {
    server.stop();
    thread.join();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/ok";
  }
};

Loopback& Server() {
  static Loopback* loopback = new Loopback;
  return *loopback;
}

void PerCheck(benchmark::State& state) {
  state.counters["per_check"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kChecks,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_PlainCurl(benchmark::State& state) {
  const std::string url = Server().Url();
  for (auto _ : state) {
    for (int i = 0; i < kChecks; ++i) {
      std::string body;
      CURL* curl = curl_easy_init();
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      if (curl_easy_perform(curl) != CURLE_OK || body != "ok") {
        state.SkipWithError("plain request failed");
      }
      curl_easy_cleanup(curl);
    }
  }
  PerCheck(state);
}
BENCHMARK(BM_PlainCurl)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Get(benchmark::State& state) {
  const std::string url = Server().Url();
  for (auto _ : state) {
    for (int i = 0; i < kChecks; ++i) {
      absl::StatusOr<std::string> body = monitor::Get(url);
      if (!body.ok() || *body != "ok") state.SkipWithError("probe failed");
    }
  }
  PerCheck(state);
}
BENCHMARK(BM_Get)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CheckHttpPass(benchmark::State& state) {
  monitor::Config config;
  for (int i = 0; i < kChecks; ++i) {
    monitor::MonitorChecksConfig check;
    check.Name = "check-" + std::to_string(i);
    check.No = std::to_string(i);
    check.Type = "http";
    check.Uri = Server().Url();
    check.Response = "ok";
    config.Monitor.Checks.push_back(check);
  }
  const monitor::Settings settings = monitor::ResolveSettings(config, "");
  monitor::HttpAlarmTables tables;
  for (auto _ : state) {
    const monitor::HttpPassResult result = monitor::RunCheckHttpPass(
        settings, &monitor::Get, monitor::SystemClock(), tables);
    if (!result.batch.empty()) state.SkipWithError("a check failed");
  }
  PerCheck(state);
}
BENCHMARK(BM_CheckHttpPass)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  setenv("no_proxy", "127.0.0.1", 1);  // loopback never via a proxy
  // Results on standard error; the pass's log lines into /dev/null.
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return 1;
  close(null_fd);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::ConsoleReporter reporter(
      isatty(STDERR_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                            : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
