#include "schedule/scheduler.h"

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/thread.h"

namespace monitor {

TimingThread::TimingThread(Clock& clock, TaskRunner& runner)
    : clock_(clock), runner_(runner) {}

TimingThread::~TimingThread() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    thread.swap(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
}

uint64_t TimingThread::Add(cron::Schedule schedule, std::function<void()> job) {
  std::optional<absl::Time> firing = cron::Next(schedule, clock_.Now());
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t key = next_key_++;
  timed_.emplace(key, Timed{std::move(schedule), std::move(job), firing});
  if (stopping_) return key;
  if (!thread_.joinable()) {
    // A process that cannot start its timing thread fires nothing; there is
    // nothing else the schedules could run on.
    try {
      thread_ = std::thread(&TimingThread::Run, this);
    } catch (const std::system_error&) {
    }
  }
  cv_.notify_all();  // the new firing may come before the one slept on
  return key;
}

void TimingThread::Remove(uint64_t key) {
  std::function<void()> job;  // released outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto it = timed_.find(key);
  if (it == timed_.end()) return;
  job = std::move(it->second.job);
  timed_.erase(it);
}

void TimingThread::Run() {
  platform::SetCurrentThreadName("monitor-timer");
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    std::optional<absl::Time> earliest;
    for (const auto& [key, timed] : timed_) {
      if (timed.firing && (!earliest || *timed.firing < *earliest)) {
        earliest = timed.firing;
      }
    }
    if (!earliest) {
      // Nothing to fire within the search horizon: sleep until a schedule
      // comes or the thread stops.
      cv_.wait(lock);
      continue;
    }
    clock_.WaitUntil(cv_, lock, *earliest);
    if (stopping_) return;
    const absl::Time wake = clock_.Now();
    for (auto& [key, timed] : timed_) {
      // Woken early, or another schedule's time: the firing stands.
      if (!timed.firing || *timed.firing > wake) continue;
      // Handed over under the lock, so that none starts after Remove. A
      // firing the runner cannot take is lost; the schedule goes on.
      runner_.Run(timed.job);
      timed.firing = cron::Next(timed.schedule, wake);
    }
  }
}

Scheduler::Scheduler(std::string_view expression, std::function<void()> job,
                     Clock& clock, TaskRunner& runner) {
  absl::StatusOr<cron::Schedule> schedule = cron::Parse(expression);
  status_ = schedule.status();
  if (!schedule.ok()) return;  // idle for good: no timing thread
  own_timing_ = std::make_unique<TimingThread>(clock, runner);
  timing_ = own_timing_.get();
  key_ = timing_->Add(*std::move(schedule), std::move(job));
}

Scheduler::Scheduler(std::string_view expression, std::function<void()> job,
                     TimingThread& timing) {
  absl::StatusOr<cron::Schedule> schedule = cron::Parse(expression);
  status_ = schedule.status();
  if (!schedule.ok()) return;
  timing_ = &timing;
  key_ = timing_->Add(*std::move(schedule), std::move(job));
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Stop() {
  if (timing_ == nullptr) return;
  timing_->Remove(key_);
  timing_ = nullptr;
  own_timing_.reset();  // joins a thread of its own
}

ScheduledJobs::ScheduledJobs(Clock& clock, absl::Duration idle_thread_timeout)
    : clock_(clock), runner_(idle_thread_timeout), timing_(clock_, runner_) {}

ScheduledJobs::~ScheduledJobs() {
  std::vector<std::unique_ptr<Scheduler>> schedulers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    schedulers.swap(schedulers_);
  }
  schedulers.clear();  // each stops: no firing after this
  // The timing thread, then the runner (members) end: the runner waits for
  // the runs under way.
}

absl::Status ScheduledJobs::Schedule(std::string_view expression,
                                     std::function<void()> job) {
  auto scheduler =
      std::make_unique<Scheduler>(expression, std::move(job), timing_);
  absl::Status status = scheduler->status();
  std::lock_guard<std::mutex> lock(mu_);
  schedulers_.push_back(std::move(scheduler));
  return status;
}

void ScheduledJobs::RunNow(std::function<void()> job) {
  runner_.Run(std::move(job));
}

}  // namespace monitor
