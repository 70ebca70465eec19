#include "core/scheduler.h"

#include <memory>
#include <optional>
#include <utility>

#include "platform/thread.h"

namespace monitor {

Scheduler::Scheduler(std::string_view expression, std::function<void()> job,
                     Clock& clock, TaskRunner& runner)
    : job_(std::move(job)), clock_(clock), runner_(runner) {
  absl::StatusOr<cron::Schedule> schedule = cron::Parse(expression);
  status_ = schedule.status();
  if (!schedule.ok()) return;  // idle for good: no timing thread
  thread_ = std::thread(&Scheduler::Run, this, *std::move(schedule));
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Scheduler::Run(cron::Schedule schedule) {
  platform::SetCurrentThreadName("monitor-timer");
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<absl::Time> firing = cron::Next(schedule, clock_.Now());
  while (!stopping_) {
    if (!firing) {
      // Nothing left to fire within the search horizon: sleep for good.
      cv_.wait(lock, [this] { return stopping_; });
      return;
    }
    clock_.WaitUntil(cv_, lock, *firing);
    if (stopping_) return;
    const absl::Time wake = clock_.Now();
    if (*firing > wake) continue;  // woken early: the same firing stands
    // A firing the runner cannot take is lost; the schedule goes on.
    runner_.Run(job_);
    firing = cron::Next(schedule, wake);
  }
}

ScheduledJobs::ScheduledJobs(Clock& clock, absl::Duration idle_thread_timeout)
    : clock_(clock), runner_(idle_thread_timeout) {}

ScheduledJobs::~ScheduledJobs() {
  std::vector<std::unique_ptr<Scheduler>> schedulers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    schedulers.swap(schedulers_);
  }
  schedulers.clear();  // joins every timing thread: no firing after this
  // The runner, a member, then waits for the runs under way.
}

absl::Status ScheduledJobs::Schedule(std::string_view expression,
                                     std::function<void()> job) {
  auto scheduler =
      std::make_unique<Scheduler>(expression, std::move(job), clock_, runner_);
  absl::Status status = scheduler->status();
  std::lock_guard<std::mutex> lock(mu_);
  schedulers_.push_back(std::move(scheduler));
  return status;
}

void ScheduledJobs::RunNow(std::function<void()> job) {
  runner_.Run(std::move(job));
}

}  // namespace monitor
