// Lines per second of the agent logger (rotating file + standard output)
// beside spdlog's rotating_file_sink_mt, with 100-byte messages, the 10 MiB
// limit and rotation included. Standard output goes to /dev/null for the run;
// the report still reaches the terminal.
//
//   bench_logger [--benchmark_filter=...] [--benchmark_min_time=2]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "log/logger.h"
#include "log/spdlog_parts.h"
#include "spdlog/logger.h"
#include "spdlog/sinks/rotating_file_sink.h"
#include "spdlog/sinks/stdout_sinks.h"
#include "temp_dir.h"

namespace {
using monitor::log::Level;
using monitor::testing::TempDir;

const std::string& Message() {
  static const std::string message = [] {
    std::string m = "开始请求[probe-7]：https://example.test/health ";
    m.resize(100, 'x');
    return m;
  }();
  return message;
}

// The same layout through spdlog's own flags, for spdlog's sinks.
constexpr const char* kSpdlogPattern = "%Y-%m-%dT%H:%M:%S.%e%z\t%l\t%s:%#\t%v";

// A fresh directory per benchmark run, removed afterwards.
std::unique_ptr<TempDir> g_dir;
std::unique_ptr<monitor::log::Logger> g_agent;
std::shared_ptr<spdlog::logger> g_spdlog;

void Report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(Message().size()));
}

// The timed loop for a logger made in g_spdlog; thread 0 drops it and the
// directory afterwards.
void LogThroughSpdlog(benchmark::State& state) {
  const spdlog::string_view_t message(Message().data(), Message().size());
  for (auto _ : state) {
    g_spdlog->log(spdlog::source_loc{__FILE__, __LINE__, ""},
                  spdlog::level::info, message);
  }
  if (state.thread_index() == 0) {
    g_spdlog.reset();
    g_dir.reset();
  }
  Report(state);
}

// The agent logger as built: file first, then standard output.
void BM_AgentLogger(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_dir = std::make_unique<TempDir>();
    g_agent =
        std::make_unique<monitor::log::Logger>(monitor::SystemClock(),
                                               monitor::log::LoggerOptions{});
    monitor::log::RotatingFileOptions file;
    file.dir = g_dir->Sub("logs");
    g_agent->AttachFile(file);
  }
  for (auto _ : state) {
    g_agent->Log(Level::kInfo, __FILE__, __LINE__, Message());
  }
  if (state.thread_index() == 0) {
    g_agent.reset();
    g_dir.reset();
  }
  Report(state);
}

// spdlog's rotating_file_sink_mt and stdout_sink_mt in one spdlog logger.
// Its file output is buffered by stdio unless flush_every_line is set.
void SpdlogRotating(benchmark::State& state, bool with_stdout,
                    bool flush_every_line) {
  if (state.thread_index() == 0) {
    g_dir = std::make_unique<TempDir>();
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        g_dir->Sub("logs/app.log"), monitor::log::kMaxLogFileSize, 90);
    std::vector<spdlog::sink_ptr> sinks{file};
    if (with_stdout) {
      sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    }
    g_spdlog = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
    g_spdlog->set_pattern(kSpdlogPattern, spdlog::pattern_time_type::local);
    g_spdlog->set_level(spdlog::level::debug);
    if (flush_every_line) g_spdlog->flush_on(spdlog::level::debug);
  }
  LogThroughSpdlog(state);
}

void BM_SpdlogRotatingAndStdout(benchmark::State& state) {
  SpdlogRotating(state, true, false);
}
void BM_SpdlogRotatingAndStdoutFlushed(benchmark::State& state) {
  SpdlogRotating(state, true, true);
}
void BM_SpdlogRotatingOnly(benchmark::State& state) {
  SpdlogRotating(state, false, false);
}

// The agent's file sink alone, beside BM_SpdlogRotatingOnly.
void BM_AgentFileSinkOnly(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_dir = std::make_unique<TempDir>();
    monitor::log::RotatingFileOptions file;
    file.dir = g_dir->Sub("logs");
    auto sink =
        std::make_shared<monitor::log::FileSink>(monitor::SystemClock(), file,
                                                 absl::LocalTimeZone());
    g_spdlog = std::make_shared<spdlog::logger>("", sink);
    g_spdlog->set_level(spdlog::level::debug);
  }
  LogThroughSpdlog(state);
}

BENCHMARK(BM_AgentLogger)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SpdlogRotatingAndStdout)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SpdlogRotatingAndStdoutFlushed)->Threads(1)->UseRealTime();
BENCHMARK(BM_AgentFileSinkOnly)->Threads(1)->UseRealTime();
BENCHMARK(BM_SpdlogRotatingOnly)->Threads(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Lines to standard output go to /dev/null; the report to the real one.
  std::fflush(stdout);
  const int report_fd = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (report_fd < 0 || null_fd < 0 || dup2(null_fd, 1) < 0) return 1;
  close(null_fd);
  std::ofstream report("/dev/fd/" + std::to_string(report_fd));
  benchmark::ConsoleReporter console(
      isatty(report_fd) ? benchmark::ConsoleReporter::OO_ColorTabular
                        : benchmark::ConsoleReporter::OO_Tabular);
  console.SetOutputStream(&report);
  console.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  return 0;
}
