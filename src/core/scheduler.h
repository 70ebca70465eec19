// A scheduler instance: one timing thread that fires one job at the times its
// expression gives (core/cron.h), each firing handed to a task runner
// (core/task_runner.h), so that it runs on a thread of its own at once.
#ifndef MONITOR_CORE_SCHEDULER_H_
#define MONITOR_CORE_SCHEDULER_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "core/clock.h"
#include "core/cron.h"
#include "core/task_runner.h"

namespace monitor {

// One scheduler instance. The timing thread sleeps until the next firing
// time; on waking it takes the wake time and, when the firing time is not
// after it, hands the job to the runner and computes the next firing time
// from the wake time. Firings missed while the process or host was held up
// are not made up, and a firing never waits for an earlier run of the job.
// REQUIRES: the job is safe to run on several threads at once.
class Scheduler {
 public:
  // Parses `expression` and, when it is accepted, starts the timing thread.
  // When it is rejected, status() says why and the instance stays idle.
  // `clock` and `runner` must outlive the instance.
  Scheduler(std::string_view expression, std::function<void()> job,
            Clock& clock, TaskRunner& runner);

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Stops the instance.
  ~Scheduler();

  // The outcome of parsing the expression.
  const absl::Status& status() const { return status_; }

  // Stops the timing thread and waits for it to end; runs of the job already
  // handed over go on in the runner. No firing starts after Stop returns.
  // Idempotent; not to be called from the job.
  void Stop();

 private:
  void Run(cron::Schedule schedule);

  const std::function<void()> job_;
  Clock& clock_;
  TaskRunner& runner_;
  absl::Status status_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

// How jobs are set in motion: the scheduling contract as the job rooms see
// it.
class JobScheduler {
 public:
  virtual ~JobScheduler() = default;

  // Gives `job` a scheduler instance of its own under `expression` and starts
  // it. A rejected expression leaves the instance idle for good: the status
  // says why, and nothing is logged.
  virtual absl::Status Schedule(std::string_view expression,
                                std::function<void()> job) = 0;

  // Runs `job` once, at once, on a thread of its own.
  virtual void RunNow(std::function<void()> job) = 0;
};

// The scheduler instances of one owner (the agent) and the runner their
// firings run on. Destroying it stops every instance, then waits for the
// runs under way. Safe for concurrent use.
class ScheduledJobs final : public JobScheduler {
 public:
  // `clock` must outlive the object. Threads of the runner wait
  // `idle_thread_timeout` for their next run before they end.
  explicit ScheduledJobs(
      Clock& clock, absl::Duration idle_thread_timeout = absl::Seconds(45));
  ~ScheduledJobs() override;

  ScheduledJobs(const ScheduledJobs&) = delete;
  ScheduledJobs& operator=(const ScheduledJobs&) = delete;

  absl::Status Schedule(std::string_view expression,
                        std::function<void()> job) override;
  // A run that finds no thread to be had is lost, as a firing would be.
  void RunNow(std::function<void()> job) override;

  TaskRunner& runner() { return runner_; }

 private:
  Clock& clock_;
  TaskRunner runner_;  // outlives the instances that hand it firings
  std::mutex mu_;
  std::vector<std::unique_ptr<Scheduler>> schedulers_;  // guarded by mu_
};

}  // namespace monitor

#endif  // MONITOR_CORE_SCHEDULER_H_
