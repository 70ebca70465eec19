#include "core/scheduler.h"

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace monitor {
namespace {

class SystemClock : public SchedulerClock {
 public:
  absl::Time Now() override { return absl::Now(); }

  void WaitUntil(std::condition_variable& cv,
                 std::unique_lock<std::mutex>& lock,
                 absl::Time deadline) override {
    // An absolute deadline on the system clock follows the wall clock
    // through suspension and clock changes; far deadlines saturate.
    cv.wait_until(lock, absl::ToChronoTime(deadline));
  }
};

}  // namespace

SchedulerClock& SystemSchedulerClock() {
  static SystemClock* clock = new SystemClock;
  return *clock;
}

Scheduler::Scheduler(std::string_view expression, std::function<void()> job,
                     SchedulerClock& clock)
    : job_(std::move(job)), clock_(clock) {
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
    Fire();
    firing = cron::Next(schedule, wake);
  }
}

void Scheduler::Fire() {
  try {
    std::thread(job_).detach();
  } catch (const std::system_error&) {
    // No thread to be had: this firing is lost, the schedule goes on.
  }
}

absl::Status StartScheduler(std::string_view expression,
                            std::function<void()> job) {
  // Instances are kept here for the life of the process so that they stay
  // reachable; they are never stopped nor destroyed.
  static std::mutex* mu = new std::mutex;
  static auto* instances = new std::vector<std::unique_ptr<Scheduler>>;
  auto instance = std::make_unique<Scheduler>(expression, std::move(job));
  absl::Status status = instance->status();
  std::lock_guard<std::mutex> lock(*mu);
  instances->push_back(std::move(instance));
  return status;
}

}  // namespace monitor
