// A clock that moves only when told, for tests. Its wall and monotonic
// readings move together. Sleeps on it are observable: how many there were
// (a sleeper looks at the clock every two milliseconds, each look a sleep of
// its own), and toward which deadline the latest one is.
#ifndef MONITOR_TESTS_SUPPORT_MANUAL_CLOCK_H_
#define MONITOR_TESTS_SUPPORT_MANUAL_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "absl/time/time.h"
#include "base/clock.h"

namespace monitor::testing {

class ManualClock : public Clock {
 public:
  // 2024-07-28T01:30:00Z on the wall, and a monotonic reading far from 0.
  static constexpr absl::Time kWallOrigin = absl::FromUnixSeconds(1722130200);
  static constexpr SteadyTime kSteadyOrigin{std::chrono::hours(1000)};

  explicit ManualClock(absl::Time now = kWallOrigin,
                       SteadyTime steady = kSteadyOrigin)
      : now_(now), steady_(steady) {}

  absl::Time Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  SteadyTime SteadyNow() override {
    std::lock_guard<std::mutex> lock(mu_);
    return steady_;
  }

  // Sleeps for two milliseconds of real time at the most, or until `cv` is
  // notified, and returns: the caller looks at the clock and sleeps again.
  // So any number of sleepers can wait on it, Set needs to know none, and a
  // notification is never lost between two looks.
  void WaitUntil(std::condition_variable& cv,
                 std::unique_lock<std::mutex>& lock,
                 absl::Time deadline) override {
    {
      std::lock_guard<std::mutex> guard(mu_);
      ++sleeps_;
      deadline_ = deadline;
      sleeping_ = now_ < deadline;
      changed_.notify_all();
      if (!sleeping_) return;
    }
    cv.wait_for(lock, std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> guard(mu_);
    sleeping_ = false;
  }

  // Moves both readings to `now` (the monotonic one by the same amount).
  void Set(absl::Time now) {
    std::lock_guard<std::mutex> guard(mu_);
    steady_ += absl::ToChronoNanoseconds(now - now_);
    now_ = now;
  }

  void Advance(absl::Duration d) {
    std::lock_guard<std::mutex> guard(mu_);
    steady_ += absl::ToChronoNanoseconds(d);
    now_ += d;
  }

  // How many times a sleeper went to sleep on this clock.
  int Sleeps() {
    std::lock_guard<std::mutex> guard(mu_);
    return sleeps_;
  }

  // Waits until a sleep later than the first `sleeps_before` is under way
  // toward `deadline`; false after 10 s.
  bool AwaitSleep(int sleeps_before, absl::Time deadline) {
    std::unique_lock<std::mutex> guard(mu_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] {
      return sleeps_ > sleeps_before && sleeping_ && deadline_ == deadline;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  absl::Time now_;
  SteadyTime steady_;
  int sleeps_ = 0;
  bool sleeping_ = false;
  absl::Time deadline_;
};

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_MANUAL_CLOCK_H_
