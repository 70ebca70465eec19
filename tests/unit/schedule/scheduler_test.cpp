/*
 * Tests cron and "@every" schedules in two ways: on the system clock, where firings can only be
 * bounded, and on a manual clock, where the test steps through the wake-ups. Jobs run on other
 * threads and count themselves in shared state, so the tests wait for a count rather than look
 * once. With the manual clock the order matters: await the sleep toward the expected deadline,
 * note the number of sleeps, set the clock, then await a later sleep. The deadline slept toward
 * shows which firing the schedule worked out next.
 */
#include "schedule/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "eventually.h"
#include "manual_clock.h"

namespace monitor {
namespace {

using ::monitor::testing::ManualClock;
using ::monitor::testing::Settle;
using ::testing::HasSubstr;

// Firings are counted through shared state, which the jobs hold.
struct Record {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<absl::Time> starts;  // wall time at the start of each run

  void Add() {
    std::lock_guard<std::mutex> lock(mu);
    // Read under the lock, so the vector's order is the order of the readings. This is real time
    // even in tests on a ManualClock, where only the count has meaning.
    starts.push_back(absl::Now());
    changed.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return starts.size();
  }
  // Waits until at least `n` runs started; false after 10 s.
  bool AwaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return starts.size() >= n; });
  }
};

absl::Time At(const char* rfc3339) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) << err;
  return t;
}

// Whole seconds in (from, to]: the most firings a once-a-second schedule can
// have between its start and its stop.
int64_t WholeSecondsBetween(absl::Time from, absl::Time to) {
  // Both sides round down, so this counts second boundaries: from 10.9 to 12.1 it gives 12 - 10 =
  // 2, for the firings at 11 and 12, though only 1.2 s went by.
  return absl::ToUnixSeconds(to) - absl::ToUnixSeconds(from);
}

TEST(SchedulerTest, FiresEverySecondOncePerSecond) {
  TaskRunner runner;
  auto record = std::make_shared<Record>();
  // Taken before the scheduler exists, as `stop` is taken after Stop, so the window holds each
  // possible firing and the bound cannot be too low.
  const absl::Time start = absl::Now();
  Scheduler scheduler(
      "* * * * * *", [record] { record->Add(); }, SystemClock(), runner);
  ASSERT_TRUE(scheduler.status().ok());
  ASSERT_TRUE(record->AwaitCount(3));
  scheduler.Stop();
  const absl::Time stop = absl::Now();
  // `stop` is read before settling, which would otherwise widen the bound; the count is read after
  // it, so a surplus run still on its way can show.
  Settle();
  EXPECT_LE(static_cast<int64_t>(record->Count()),
            WholeSecondsBetween(start, stop));
}

TEST(SchedulerTest, EveryCountsFromTheStart) {
  TaskRunner runner;
  auto record = std::make_shared<Record>();
  const absl::Time start = absl::Now();
  Scheduler scheduler(
      "@every 1s", [record] { record->Add(); }, SystemClock(), runner);
  ASSERT_TRUE(record->AwaitCount(2));
  scheduler.Stop();
  const absl::Time stop = absl::Now();
  Settle();
  EXPECT_LE(static_cast<int64_t>(record->Count()),
            WholeSecondsBetween(start, stop));
  // `starts` is read directly, so the mutex is needed here. It cannot be taken sooner: Count locks
  // the same mutex, which is not recursive.
  std::lock_guard<std::mutex> lock(record->mu);
  // The first firing one interval after the start, the next one later still.
  const absl::Time whole_start =
      absl::FromUnixSeconds(absl::ToUnixSeconds(start));
  // Firings fall on whole seconds, so a start at 12:00:00.7 allows the first at 12:00:01, only 0.3
  // s later; hence the bounds count from the start rounded down. AwaitCount(2) has made sure that
  // both entries exist.
  EXPECT_GE(record->starts[0], whole_start + absl::Seconds(1));
  EXPECT_GE(record->starts[1], whole_start + absl::Seconds(2));
}

TEST(SchedulerTest, BlockedRunsDoNotDelayFirings) {
  TaskRunner runner;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int started = 0;
    int finished = 0;
  };
  auto shared = std::make_shared<Shared>();
  Scheduler scheduler(
      "* * * * * *",
      [shared] {
        std::unique_lock<std::mutex> lock(shared->mu);
        ++shared->started;
        shared->cv.notify_all();
        shared->cv.wait(lock, [&] { return shared->released; });
        ++shared->finished;
        shared->cv.notify_all();
      },
      SystemClock(), runner);
  {
    // Three runs start while none has finished.
    std::unique_lock<std::mutex> lock(shared->mu);
    // EXPECT, not ASSERT: leaving the test here would skip the release, and the runner, whose end
    // waits for its tasks, would wait forever for the blocked runs.
    EXPECT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return shared->started >= 3; }));
    EXPECT_EQ(shared->finished, 0);
  }
  scheduler.Stop();
  std::unique_lock<std::mutex> lock(shared->mu);
  shared->released = true;
  shared->cv.notify_all();
  EXPECT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(10), [&] {
    return shared->finished == shared->started;
  }));
}

TEST(SchedulerTest, RejectedExpressionNeverFires) {
  TaskRunner runner;
  auto record = std::make_shared<Record>();
  // In turn: five fields where six are needed, a weekday of 7, a shorthand with a capital, a time
  // zone with no fields after it, and nothing but blanks.
  for (const char* expression :
       {"*/5 * * * *", "0 0 9 * * 7", "@Daily", "CRON_TZ=UTC", "     "}) {
    Scheduler scheduler(
        expression, [record] { record->Add(); }, SystemClock(), runner);
    EXPECT_EQ(scheduler.status().code(), absl::StatusCode::kInvalidArgument)
        << expression;
  }
  Scheduler idle(
      "*/5 * * * *", [record] { record->Add(); }, SystemClock(), runner);
  EXPECT_THAT(std::string(idle.status().message()), HasSubstr("found 5"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(record->Count(), 0u);
}

TEST(SchedulerTest, StopEndsFirings) {
  TaskRunner runner;
  auto record = std::make_shared<Record>();
  Scheduler scheduler(
      "* * * * * *", [record] { record->Add(); }, SystemClock(), runner);
  ASSERT_TRUE(record->AwaitCount(1));
  scheduler.Stop();
  scheduler.Stop();  // idempotent
  Settle();
  const size_t count = record->Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(record->Count(), count);
}

// A host that sleeps through many firings: on waking the job runs once and
// the schedule goes on from the wake time.
TEST(SchedulerTest, MissedFiringsAreNotMadeUp) {
  TaskRunner runner;
  auto record = std::make_shared<Record>();
  ManualClock clock(At("2024-01-01T12:00:00.5Z"));
  Scheduler scheduler(
      "*/10 * * * * *", [record] { record->Add(); }, clock, runner);

  ASSERT_TRUE(clock.AwaitSleep(0, At("2024-01-01T12:00:10Z")));
  // Read before the clock is set, so that the next AwaitSleep looks for a sleep begun after this
  // point and not the one already seen.
  int sleeps = clock.Sleeps();
  clock.Set(At("2024-01-01T12:00:10Z"));  // on time
  ASSERT_TRUE(clock.AwaitSleep(sleeps, At("2024-01-01T12:00:20Z")));
  ASSERT_TRUE(record->AwaitCount(1));

  sleeps = clock.Sleeps();
  // Passes the 360 firings from 12:00:20 to 13:00:10. They yield one run, and the next deadline is
  // the first multiple of ten seconds after the wake time, 13:00:20.
  clock.Set(At("2024-01-01T13:00:13.7Z"));  // an hour late
  ASSERT_TRUE(clock.AwaitSleep(sleeps, At("2024-01-01T13:00:20Z")));
  ASSERT_TRUE(record->AwaitCount(2));
  Settle();
  EXPECT_EQ(record->Count(), 2u);
}

TEST(SchedulerTest, EarlyWakeKeepsTheFiring) {
  TaskRunner runner;
  auto record = std::make_shared<Record>();
  ManualClock clock(At("2024-01-01T12:00:00Z"));
  Scheduler scheduler(
      "0 * * * * *", [record] { record->Add(); }, clock, runner);
  ASSERT_TRUE(clock.AwaitSleep(0, At("2024-01-01T12:01:00Z")));
  const int sleeps = clock.Sleeps();
  // One millisecond short: the thread must neither fire nor move on to 12:02:00, but sleep toward
  // 12:01:00 again.
  clock.Set(At("2024-01-01T12:00:59.999Z"));
  ASSERT_TRUE(clock.AwaitSleep(sleeps, At("2024-01-01T12:01:00Z")));
  Settle();
  EXPECT_EQ(record->Count(), 0u);
}

// "@every": each firing one interval after the previous wake-up.
TEST(SchedulerTest, EveryCountsFromTheWakeTime) {
  TaskRunner runner;
  auto record = std::make_shared<Record>();
  ManualClock clock(At("2024-01-01T12:00:00.5Z"));
  Scheduler scheduler(
      "@every 1m30s", [record] { record->Add(); }, clock, runner);
  // 12:00:00.5 plus 90 s is 12:01:30.5, and the fraction is dropped.
  ASSERT_TRUE(clock.AwaitSleep(0, At("2024-01-01T12:01:30Z")));
  const int sleeps = clock.Sleeps();
  clock.Set(At("2024-01-01T12:01:42.9Z"));  // woke 12.9 s late
  // 12:01:42.9 plus 90 s is 12:03:12.9, cut to 12:03:12; counted from the planned 12:01:30 it
  // would be 12:03:00.
  ASSERT_TRUE(clock.AwaitSleep(sleeps, At("2024-01-01T12:03:12Z")));
  EXPECT_TRUE(record->AwaitCount(1));
}

TEST(SchedulerTest, NeverFiringScheduleSleepsUntilStopped) {
  TaskRunner runner;
  auto record = std::make_shared<Record>();
  ManualClock clock(At("2024-01-01T00:00:00Z"));
  Scheduler scheduler(
      "0 0 0 30 2 *", [record] { record->Add(); }, clock, runner);
  ASSERT_TRUE(scheduler.status().ok());
  clock.Set(At("2029-12-31T23:59:59Z"));
  Settle();
  EXPECT_EQ(clock.Sleeps(), 0);  // no deadline to wait for
  scheduler.Stop();              // and yet it stops at once
  EXPECT_EQ(record->Count(), 0u);
}

// The schedules of one owner on one timing thread: each keeps its own times,
// those due together fire on one wake-up, and removing one leaves the rest.
TEST(TimingThreadTest, SchedulesShareTheThreadAndKeepTheirOwnTimes) {
  TaskRunner runner;
  auto tens = std::make_shared<Record>();
  auto fifteens = std::make_shared<Record>();
  ManualClock clock(At("2024-01-01T12:00:00.5Z"));
  TimingThread timing(clock, runner);
  Scheduler ten(
      "*/10 * * * * *", [tens] { tens->Add(); }, timing);
  Scheduler fifteen(
      "*/15 * * * * *", [fifteens] { fifteens->Add(); }, timing);
  Scheduler never(
      "0 0 0 30 2 *", [] {}, timing);

  ASSERT_TRUE(clock.AwaitSleep(0, At("2024-01-01T12:00:10Z")));
  int sleeps = clock.Sleeps();
  clock.Set(At("2024-01-01T12:00:10Z"));
  ASSERT_TRUE(clock.AwaitSleep(sleeps, At("2024-01-01T12:00:15Z")));
  ASSERT_TRUE(tens->AwaitCount(1));

  sleeps = clock.Sleeps();
  // The jump also passes 12:00:15, yet each schedule runs once. The next deadline is the sooner of
  // 12:00:40 and 12:00:45.
  clock.Set(At("2024-01-01T12:00:30Z"));  // both due: 12:00:20 and 12:00:30
  ASSERT_TRUE(clock.AwaitSleep(sleeps, At("2024-01-01T12:00:40Z")));
  ASSERT_TRUE(tens->AwaitCount(2));
  ASSERT_TRUE(fifteens->AwaitCount(1));

  ten.Stop();
  sleeps = clock.Sleeps();
  clock.Set(At("2024-01-01T12:00:40Z"));
  ASSERT_TRUE(clock.AwaitSleep(sleeps, At("2024-01-01T12:00:45Z")));
  sleeps = clock.Sleeps();
  clock.Set(At("2024-01-01T12:00:45Z"));
  ASSERT_TRUE(clock.AwaitSleep(sleeps, At("2024-01-01T12:01:00Z")));
  ASSERT_TRUE(fifteens->AwaitCount(2));
  Settle();
  EXPECT_EQ(tens->Count(), 2u);
  EXPECT_EQ(fifteens->Count(), 2u);
}

TEST(TimingThreadTest, ANewScheduleDueSoonerWakesTheThread) {
  TaskRunner runner;
  auto record = std::make_shared<Record>();
  ManualClock clock(At("2024-01-01T12:00:00.5Z"));
  TimingThread timing(clock, runner);
  Scheduler minutely(
      "0 * * * * *", [] {}, timing);
  ASSERT_TRUE(clock.AwaitSleep(0, At("2024-01-01T12:01:00Z")));
  const int sleeps = clock.Sleeps();
  Scheduler soon(
      "*/10 * * * * *", [record] { record->Add(); }, timing);
  // The clock has not moved, so only the new schedule's arrival can have cut short the sleep
  // toward 12:01:00.
  ASSERT_TRUE(clock.AwaitSleep(sleeps, At("2024-01-01T12:00:10Z")));
  clock.Set(At("2024-01-01T12:00:10Z"));
  EXPECT_TRUE(record->AwaitCount(1));
}

// The owner's instances: a job blocked in its run holds up neither its own
// next firing nor another schedule's.
TEST(ScheduledJobsTest, BlockedRunsHoldUpNoSchedule) {
  ScheduledJobs jobs(SystemClock());
  auto blocked = std::make_shared<Record>();
  auto other = std::make_shared<Record>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(jobs.Schedule("* * * * * *",
                            [blocked, release] {
                              blocked->Add();
                              while (!*release) {
                                std::this_thread::sleep_for(
                                    std::chrono::milliseconds(5));
                              }
                            })
                  .ok());
  ASSERT_TRUE(jobs.Schedule("@every 1s", [other] { other->Add(); }).ok());
  // The second start comes while the first run still loops, as `release` is false until the end.
  // EXPECT keeps the test going to that release, without which the loops would never end.
  EXPECT_TRUE(blocked->AwaitCount(2));
  EXPECT_TRUE(other->AwaitCount(2));
  EXPECT_FALSE(jobs.Schedule("*/5 * * * *", [] {}).ok());
  *release = true;
}

}  // namespace
}  // namespace monitor
