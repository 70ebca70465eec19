// Firing lateness of the agent's scheduler: how long after the whole second a
// job starts running, measured inside the job (so handing each firing to the
// runner, and any thread start, is included). Two cases, each for the same
// time:
//
//   idle     five scheduler instances firing every second, as the agent's
//            metric jobs do when their firings coincide;
//   overlap  the same while 50 long passes run: each firing's job goes on
//            as a long pass, and 50 more are running from the start. A long
//            pass stands for a check pass waiting on slow endpoints: it
//            wakes every 10 ms for a little work, for 60 s.
//
// usage: lateness_bench [SECONDS]   (per case, after a 2 s warm-up; default 30)
// Prints p50, p99 and the maximum in milliseconds, with the targets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "schedule/scheduler.h"
#include "schedule/task_runner.h"

namespace {

constexpr int kSchedulers = 5;
constexpr int kWarmUpSeconds = 2;
constexpr int kLongPasses = 50;
constexpr auto kPassLength = std::chrono::seconds(60);

class Samples {
 public:
  void Add(double ms) {
    std::lock_guard<std::mutex> lock(mu_);
    ms_.push_back(ms);
  }
  std::vector<double> Sorted() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> sorted = ms_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  std::mutex mu_;
  std::vector<double> ms_;
};

// Milliseconds past the whole second of now.
double MsPastSecond() {
  const int64_t us = absl::ToUnixMicros(absl::Now());
  return static_cast<double>(us % 1'000'000) / 1000.0;
}

// A long pass: mostly waiting, a little work at each wake, until `stop`.
void LongPass(const std::atomic<bool>& stop) {
  const auto end = std::chrono::steady_clock::now() + kPassLength;
  std::string scratch;
  while (!stop.load(std::memory_order_relaxed) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    scratch.assign(256, 'x');  // a response line's worth of work
  }
}

struct Figures {
  size_t count;
  double p50, p99, max;
};

Figures RunCase(int seconds, bool overlap) {
  Samples samples;
  std::atomic<bool> stop{false};
  auto pass = [&] { LongPass(stop); };
  std::vector<std::thread> background;
  if (overlap) {
    for (int i = 0; i < kLongPasses; ++i) background.emplace_back(pass);
  }
  // The first firings of fresh instances pay for the process's first thread
  // starts and page faults; steady lateness is measured after them.
  const absl::Time measure_from = absl::Now() + absl::Seconds(kWarmUpSeconds);
  {
    // The firings' passes run on the runner, which waits for them at the end.
    monitor::TaskRunner runner;
    {
      std::vector<std::unique_ptr<monitor::Scheduler>> schedulers;
      for (int i = 0; i < kSchedulers; ++i) {
        schedulers.push_back(std::make_unique<monitor::Scheduler>(
            "* * * * * *",
            [&] {
              const double ms = MsPastSecond();
              if (absl::Now() >= measure_from) samples.Add(ms);
              if (overlap) pass();
            },
            monitor::SystemClock(), runner));
      }
      std::this_thread::sleep_for(
          std::chrono::seconds(seconds + kWarmUpSeconds));
    }
    stop.store(true);
  }
  for (std::thread& t : background) t.join();
  std::vector<double> sorted = samples.Sorted();
  if (sorted.empty()) return {0, 0, 0, 0};
  auto at = [&](double q) {
    size_t i =
        static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[i];
  };
  return {sorted.size(), at(0.50), at(0.99), sorted.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
    return 2;
  }
  std::printf(
      "| %ds per case, %d schedulers every second | firings | p50 ms | p99 ms "
      "| max ms | target p99 |\n",
      seconds, kSchedulers);
  std::printf("|---|---|---|---|---|---|\n");
  const struct {
    const char* name;
    bool overlap;
    double target_ms;
  } cases[] = {{"idle", false, 2.0},
               {"50 long passes overlapping", true, 10.0}};
  for (const auto& c : cases) {
    const Figures f = RunCase(seconds, c.overlap);
    std::printf("| %s | %zu | %.3f | %.3f | %.3f | <= %.0f ms: %s |\n", c.name,
                f.count, f.p50, f.p99, f.max, c.target_ms,
                f.count > 0 && f.p99 <= c.target_ms ? "met" : "NOT met");
    std::fflush(stdout);
  }
  return 0;
}
