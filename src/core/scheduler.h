// A scheduler instance: one timing thread that fires one job at the times its
// expression gives (core/cron.h), each firing on a new thread of its own.
#ifndef MONITOR_CORE_SCHEDULER_H_
#define MONITOR_CORE_SCHEDULER_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "core/cron.h"

namespace monitor {

// Creates and starts a scheduler instance for `job` under `expression`.
// Returns at once; the instance lives until the process ends and the caller
// keeps no handle. A rejected expression leaves the instance idle for good:
// the status says why, and nothing is logged. Safe to call from any thread.
absl::Status StartScheduler(std::string_view expression,
                            std::function<void()> job);

// The time source of a scheduler. The system clock serves the agent; tests
// put a manual clock in its place.
class SchedulerClock {
 public:
  virtual ~SchedulerClock() = default;

  // The current time.
  virtual absl::Time Now() = 0;

  // Blocks on `cv`, whose mutex `lock` holds, until Now() reaches `deadline`
  // or `cv` is notified. May return early; the caller checks again.
  virtual void WaitUntil(std::condition_variable& cv,
                         std::unique_lock<std::mutex>& lock,
                         absl::Time deadline) = 0;
};

// The wall clock. Waits on it with absolute deadlines, so that a host that was
// suspended, or whose clock was set, wakes at the right wall time. The
// returned clock lives for the whole process; safe for concurrent use.
SchedulerClock& SystemSchedulerClock();

// One scheduler instance. The timing thread sleeps until the next firing
// time; on waking it takes the wake time and, when the firing time is not
// after it, starts the job on a new detached thread and computes the next
// firing time from the wake time. Firings missed while the process or host
// was held up are not made up, and a firing never waits for an earlier run of
// the job. REQUIRES: the job is callable, safe to run on several threads at
// once, and does not throw.
//
// StartScheduler is the agent's form; this class lets tests stop an instance.
class Scheduler {
 public:
  // Parses `expression` and, when it is accepted, starts the timing thread.
  // When it is rejected, status() says why and the instance stays idle.
  // `clock` must outlive the instance.
  Scheduler(std::string_view expression, std::function<void()> job,
            SchedulerClock& clock = SystemSchedulerClock());

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Stops the instance.
  ~Scheduler();

  // The outcome of parsing the expression.
  const absl::Status& status() const { return status_; }

  // Stops the timing thread and waits for it to end; runs of the job already
  // started go on by themselves. No firing starts after Stop returns.
  // Idempotent; not to be called from the job.
  void Stop();

 private:
  void Run(cron::Schedule schedule);
  void Fire();

  const std::function<void()> job_;
  SchedulerClock& clock_;
  absl::Status status_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace monitor

#endif  // MONITOR_CORE_SCHEDULER_H_
