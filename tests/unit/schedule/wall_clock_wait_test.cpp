// Waits toward a wall time in slices, through the real condition variable
// of the runtime at hand (the Windows build runs this under wine too), with
// a wall clock that the test sets: a sleep of the host or a clock step is a
// jump of that clock while the waiter sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "schedule/scheduler.h"

namespace monitor {
namespace {

constexpr absl::Duration kSlice = absl::Milliseconds(20);

absl::Time At(const char* rfc3339) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) << err;
  return t;
}

// A wall clock that stands still until the test moves it; its waits are the
// sliced waits of the system clock on Windows.
class JumpingClock : public Clock {
 public:
  explicit JumpingClock(absl::Time now) : now_(now) {}

  absl::Time Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv,
                 std::unique_lock<std::mutex>& lock,
                 absl::Time deadline) override {
    WaitUntilInSlices(
        cv, lock, deadline, [this] { return Now(); }, kSlice);
  }

  void Set(absl::Time now) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = now;
  }

 private:
  std::mutex mu_;
  absl::Time now_;
};

// Waits until `done` holds; false after 10 s (a wait that never ends).
template <typename Done>
bool Within10s(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(WallClockWaitTest, AJumpPastTheDeadlineEndsTheWaitWithinASlice) {
  JumpingClock clock(At("2024-07-28T08:00:00Z"));
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    clock.WaitUntil(cv, lock, At("2024-07-28T09:00:00Z"));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());          // an hour to go on the wall clock
  clock.Set(At("2024-07-28T11:00:00Z"));  // the host slept three hours
  EXPECT_TRUE(Within10s([&] { return returned.load(); }));
  waiter.join();
}

TEST(WallClockWaitTest, ANotificationEndsTheWait) {
  JumpingClock clock(At("2024-07-28T08:00:00Z"));
  std::mutex mu;
  std::condition_variable cv;
  bool told = false;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    while (!told) clock.WaitUntil(cv, lock, At("2024-07-28T09:00:00Z"));
    returned = true;
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    told = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Within10s([&] { return returned.load(); }));
  waiter.join();
  EXPECT_EQ(clock.Now(), At("2024-07-28T08:00:00Z"));
}

// The scheduling on top: a daily job whose time passed while the host slept
// fires once on waking; a step back afterwards does not fire it again.
TEST(WallClockWaitTest,
     AJobDueDuringASleepFiresOnceOnWakingAndNotAgainAfterAStepBack) {
  JumpingClock clock(At("2024-07-28T08:00:00Z"));
  std::atomic<int> runs{0};
  {
    ScheduledJobs jobs(clock);
    ASSERT_TRUE(jobs.Schedule("0 0 9 * * *", [&] { ++runs; }).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runs.load(), 0);

    clock.Set(At("2024-07-28T14:00:00Z"));  // slept through 09:00
    ASSERT_TRUE(Within10s([&] { return runs.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(runs.load(), 1);  // once for the whole sleep

    clock.Set(At("2024-07-28T08:30:00Z"));  // the clock is set back
    clock.Set(At("2024-07-28T09:00:05Z"));  // and passes 09:00 again
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(runs.load(), 1);  // the next firing is tomorrow's

    clock.Set(At("2024-07-29T09:00:00Z"));
    ASSERT_TRUE(Within10s([&] { return runs.load() == 2; }));
  }
}

}  // namespace
}  // namespace monitor
