// A scheduler instance fires one job at the times its expression gives
// (schedule/cron.h), each firing handed to a task runner
// (schedule/task_runner.h), so that it runs on a thread of its own at once.
// The instances of one owner share one timing thread.
#ifndef MONITOR_SCHEDULE_SCHEDULER_H_
#define MONITOR_SCHEDULE_SCHEDULER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "base/clock.h"
#include "schedule/cron.h"
#include "schedule/task_runner.h"

namespace monitor {

// The thread that times any number of schedules. It sleeps until the
// earliest next firing among them; on waking it takes the wake time and hands
// every job whose firing time is not after it to the runner, then computes
// that schedule's next firing time from the wake time. One wake-up serves
// the schedules that fall due together. Safe for concurrent use.
class TimingThread {
 public:
  // `clock` and `runner` must outlive the object. The thread starts with the
  // first schedule.
  TimingThread(Clock& clock, TaskRunner& runner);
  // Stops the thread and waits for it to end: no firing after this.
  ~TimingThread();

  TimingThread(const TimingThread&) = delete;
  TimingThread& operator=(const TimingThread&) = delete;

  // Starts timing `job` under `schedule`; the key is for Remove.
  uint64_t Add(cron::Schedule schedule, std::function<void()> job);
  // No firing of that schedule starts after Remove returns.
  void Remove(uint64_t key);

 private:
  struct Timed {
    cron::Schedule schedule;
    std::function<void()> job;
    std::optional<absl::Time> firing;  // none: nothing left within reach
  };
  void Run();

  Clock& clock_;
  TaskRunner& runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;            // guarded by mu_
  uint64_t next_key_ = 1;            // guarded by mu_
  std::map<uint64_t, Timed> timed_;  // guarded by mu_
  std::thread thread_;               // guarded by mu_
};

// One scheduler instance. Firings missed while the process or host was held
// up are not made up, and a firing never waits for an earlier run of the job.
// REQUIRES: the job is safe to run on several threads at once.
class Scheduler {
 public:
  // Parses `expression` and, when it is accepted, starts timing it on a
  // timing thread of its own. When it is rejected, status() says why and the
  // instance stays idle, without a thread. `clock` and `runner` must outlive
  // the instance.
  Scheduler(std::string_view expression, std::function<void()> job,
            Clock& clock, TaskRunner& runner);
  // The same on a shared timing thread, which must outlive the instance.
  Scheduler(std::string_view expression, std::function<void()> job,
            TimingThread& timing);

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Stops the instance.
  ~Scheduler();

  // The outcome of parsing the expression.
  const absl::Status& status() const { return status_; }

  // Stops the firings (and a timing thread of its own); runs of the job
  // already handed over go on in the runner. No firing starts after Stop
  // returns. Idempotent; not to be called from the job.
  void Stop();

 private:
  std::unique_ptr<TimingThread> own_timing_;
  TimingThread* timing_ = nullptr;  // none while idle
  uint64_t key_ = 0;
  absl::Status status_;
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

// The scheduler instances of one owner (the agent), their one timing thread
// and the runner their firings run on. Destroying it stops every instance,
// then waits for the runs under way. Safe for concurrent use.
class ScheduledJobs final : public JobScheduler {
 public:
  // `clock` must outlive the object. Threads of the runner wait
  // `idle_thread_timeout` for their next run before they end.
  explicit ScheduledJobs(
      Clock& clock, absl::Duration idle_thread_timeout = kIdleThreadTimeout);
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
  TaskRunner runner_;    // outlives the timing thread that hands it firings
  TimingThread timing_;  // outlives the instances timed on it
  std::mutex mu_;
  std::vector<std::unique_ptr<Scheduler>> schedulers_;  // guarded by mu_
};

}  // namespace monitor

#endif  // MONITOR_SCHEDULE_SCHEDULER_H_
