// The engine gRPC defers its work to: order, timing, cancelling and its end.
#include "link/event_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"

namespace monitor::link {
namespace {

using ::testing::ElementsAre;
using Duration = grpc_event_engine::experimental::EventEngine::Duration;
using std::chrono::milliseconds;

// What the tasks of a test did, in order.
class Trail {
 public:
  // Steps are added on the engine's thread and read on the test's, so both sides take the lock.
  void Add(std::string step) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.push_back(std::move(step));
  }
  // Returns a copy made under the lock, which the caller can compare while tasks still add steps.
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

// The tasks are given out of due order: 60 ms, 20 ms, then two that are due at once. The expected
// trail sorts them by due time and keeps the two immediate ones in the order given. The 60 ms task
// falls due last, so its notification means the trail is complete.
TEST(QuietEventEngineTest, RunsTasksOnItsThreadInTheOrderTheyFallDue) {
  QuietEventEngine engine;
  Trail trail;
  absl::Notification done;
  EXPECT_FALSE(engine.IsWorkerThread());
  engine.RunAfter(milliseconds(60), [&] {
    trail.Add("60 ms");
    done.Notify();
  });
  engine.RunAfter(milliseconds(20), [&] { trail.Add("20 ms"); });
  engine.Run([&] { trail.Add(engine.IsWorkerThread() ? "now, on it" : "now"); });
  engine.Run([&] { trail.Add("now, second"); });
  ASSERT_TRUE(done.WaitForNotificationWithTimeout(absl::Seconds(10)));
  EXPECT_THAT(trail.Steps(),
              ElementsAre("now, on it", "now, second", "20 ms", "60 ms"));
}

TEST(QuietEventEngineTest, ATaskDoesNotRunBeforeItIsDue) {
  QuietEventEngine engine;
  // Taken before RunAfter, so the measured time includes the whole delay; a later reading could
  // make a punctual task look early.
  const auto given = std::chrono::steady_clock::now();
  std::atomic<Duration::rep> waited{0};
  absl::Notification done;
  engine.RunAfter(milliseconds(150), [&] {
    waited = std::chrono::duration_cast<Duration>(
                 std::chrono::steady_clock::now() - given)
                 .count();
    done.Notify();
  });
  ASSERT_TRUE(done.WaitForNotificationWithTimeout(absl::Seconds(10)));
  // Only the lower bound is checked, since a busy machine may run the task any amount later.
  EXPECT_GE(Duration(waited.load()), milliseconds(150));
}

TEST(QuietEventEngineTest, AnEarlierTaskGivenLaterIsNotHeldBehindALaterOne) {
  QuietEventEngine engine;
  absl::Notification early;
  // The thread sleeps on the hour-long task when the short one comes.
  auto late = engine.RunAfter(std::chrono::hours(1), [] {});
  // The new task has to wake the thread and shorten its sleep. Otherwise the wait below would run
  // out after 10 seconds, with the hour-long task still ahead.
  engine.RunAfter(milliseconds(10), [&] { early.Notify(); });
  EXPECT_TRUE(early.WaitForNotificationWithTimeout(absl::Seconds(10)));
  EXPECT_TRUE(engine.Cancel(late));
}

TEST(QuietEventEngineTest, ACancelledTaskNeverRunsAndWhatItHoldsIsFreed) {
  QuietEventEngine engine;
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  // The lambda holds a copy of the pointer, which makes two owners: the test and the waiting task.
  auto handle = engine.RunAfter(milliseconds(100), [&ran, held] { ran = true; });
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_TRUE(engine.Cancel(handle));
  // Cancel has destroyed the task's closure by the time it returns, so the count is back to 1
  // without waiting for the 100 ms to pass.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(engine.Cancel(handle));  // once only

  absl::Notification done;
  // Falls due after the cancelled task would have, so once it has run, a task that had wrongly
  // stayed queued would have set the flag.
  engine.RunAfter(milliseconds(200), [&] { done.Notify(); });
  ASSERT_TRUE(done.WaitForNotificationWithTimeout(absl::Seconds(10)));
  EXPECT_FALSE(ran);
}

TEST(QuietEventEngineTest, ATaskThatHasRunCannotBeCancelled) {
  QuietEventEngine engine;
  absl::Notification done;
  auto handle = engine.RunAfter(milliseconds(1), [&] { done.Notify(); });
  ASSERT_TRUE(done.WaitForNotificationWithTimeout(absl::Seconds(10)));
  // The notification comes from inside the task, which may still be returning at this point; a
  // task that has begun is as much beyond cancelling as one that has ended.
  EXPECT_FALSE(engine.Cancel(handle));
}

TEST(QuietEventEngineTest, ClosuresRunAndStayTheCallersAfterwards) {
  // This form of Run and RunAfter takes a plain pointer and leaves ownership with the caller. The
  // closure lives on the stack, is given twice, and is declared outside the block so that it
  // outlives the engine.
  struct Counted : grpc_event_engine::experimental::EventEngine::Closure {
    std::atomic<int> runs{0};
    absl::Notification ran;
    void Run() override {
      // A Notification may be notified only once, so the signal waits for the second run.
      if (++runs == 2) ran.Notify();
    }
  } closure;
  {
    QuietEventEngine engine;
    engine.Run(&closure);
    engine.RunAfter(milliseconds(5), &closure);
    ASSERT_TRUE(closure.ran.WaitForNotificationWithTimeout(absl::Seconds(10)));
  }
  EXPECT_EQ(closure.runs, 2);
}

TEST(QuietEventEngineTest, ATaskMayGiveAndCancelTasks) {
  QuietEventEngine engine;
  absl::Notification done;
  std::atomic<bool> cancelled_ran{false};
  // These calls enter the engine again from its own thread. An engine that held a non-recursive
  // lock while running a task would deadlock here.
  engine.Run([&] {
    auto handle = engine.RunAfter(milliseconds(50),
                                  [&] { cancelled_ran = true; });
    EXPECT_TRUE(engine.Cancel(handle));
    engine.RunAfter(milliseconds(100), [&] { done.Notify(); });
  });
  ASSERT_TRUE(done.WaitForNotificationWithTimeout(absl::Seconds(10)));
  EXPECT_FALSE(cancelled_ran);
}

TEST(QuietEventEngineTest, TheEndDropsTasksNotYetRunAndWaitsForTheOneRunning) {
  auto held = std::make_shared<int>(0);
  absl::Notification started;
  std::atomic<bool> finished{false};
  std::atomic<bool> dropped_ran{false};
  {
    QuietEventEngine engine;
    engine.Run([&] {
      started.Notify();
      // Keeps the task busy while the block below ends, so a destructor that did not wait would
      // leave finished false.
      absl::SleepFor(absl::Milliseconds(100));
      finished = true;
    });
    engine.RunAfter(std::chrono::hours(1),
                    [&dropped_ran, held] { dropped_ran = true; });
    // Without this wait the first task might still be queued when the engine ends, and would be
    // dropped instead of waited for.
    ASSERT_TRUE(started.WaitForNotificationWithTimeout(absl::Seconds(10)));
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(dropped_ran);
  // Dropping the hour-long task also destroyed its closure, leaving the test as the one owner.
  EXPECT_EQ(held.use_count(), 1);
}

TEST(QuietEventEngineTest, AnEngineWithoutTasksStartsNoThreadAndEndsAtOnce) {
  QuietEventEngine engine;
  EXPECT_FALSE(engine.IsWorkerThread());
}

TEST(QuietEventEngineTest, MayEndFromItsOwnTask) {
  // Notified when the task, and what it holds, is gone; shared, since the
  // engine's thread may still be finishing when the test returns.
  auto ended = std::make_shared<absl::Notification>();
  struct SignalsEnd {
    explicit SignalsEnd(std::shared_ptr<absl::Notification> n)
        : ended(std::move(n)) {}
    // Not copyable, so the destructor signals once; the lambda holds it through a shared_ptr and
    // can be moved or copied without signalling early.
    SignalsEnd(const SignalsEnd&) = delete;
    ~SignalsEnd() { ended->Notify(); }
    std::shared_ptr<absl::Notification> ended;
  };
  auto engine = std::make_shared<QuietEventEngine>();
  // The extra level of pointer lets the task drop the engine: captures of a lambda that is not
  // mutable are const, but the pointer they lead to can still be reset.
  auto owner = std::make_shared<std::shared_ptr<QuietEventEngine>>(engine);
  // When the engine ends inside this task, its destructor runs on the engine's own thread, which
  // cannot join itself.
  engine->Run([owner, signal = std::make_shared<SignalsEnd>(ended)] {
    owner->reset();  // the last reference to the engine goes here
  });
  engine.reset();
  EXPECT_TRUE(ended->WaitForNotificationWithTimeout(absl::Seconds(10)));
}

TEST(QuietEventEngineTest, WhatItDoesNotProvideFailsThroughTheCallback) {
  QuietEventEngine engine;
  absl::Notification connect_failed;
  grpc_event_engine::experimental::EventEngine::ResolvedAddress address;
  // The allocator and configuration are not looked at.
  class NoConfig : public grpc_event_engine::experimental::EndpointConfig {
   public:
    absl::optional<int> GetInt(absl::string_view) const override {
      return absl::nullopt;
    }
    absl::optional<absl::string_view> GetString(
        absl::string_view) const override {
      return absl::nullopt;
    }
    void* GetVoidPointer(absl::string_view) const override { return nullptr; }
  } config;
  // The error arrives through the callback, so a caller that waits for it is not left hanging.
  engine.Connect(
      [&](absl::StatusOr<std::unique_ptr<
              grpc_event_engine::experimental::EventEngine::Endpoint>>
              endpoint) {
        EXPECT_EQ(endpoint.status().code(), absl::StatusCode::kUnimplemented);
        connect_failed.Notify();
      },
      address, config, grpc_event_engine::experimental::MemoryAllocator(),
      std::chrono::seconds(1));
  EXPECT_TRUE(connect_failed.WaitForNotificationWithTimeout(absl::Seconds(10)));

  absl::Notification lookup_failed;
  // A resolver is handed out all the same; the failure comes with the lookup made through it.
  auto resolver = engine.GetDNSResolver({});
  resolver->LookupHostname(
      [&](auto addresses) {
        EXPECT_EQ(addresses.status().code(), absl::StatusCode::kUnimplemented);
        lookup_failed.Notify();
      },
      "localhost", "443", std::chrono::seconds(1));
  EXPECT_TRUE(lookup_failed.WaitForNotificationWithTimeout(absl::Seconds(10)));
}

}  // namespace
}  // namespace monitor::link
