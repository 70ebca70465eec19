// The runner of firings: at once on a thread of its own, threads taken
// again while they wait, let go after a while, and waited for at the end.
#include "schedule/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

#ifdef __linux__
#include <pthread.h>
#endif

namespace monitor {
namespace {

using ::monitor::testing::Eventually;

using std::chrono::milliseconds;

// Holds every task that enters until released.
class Gate {
 public:
  // Counts the caller in before it waits, and the wait lets the mutex go, so several tasks can be
  // inside at once.
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --inside_;
    changed_.notify_all();
  }
  // The number falls again once the gate opens, so a test has to await it before calling Open.
  bool AwaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

TEST(TaskRunnerTest, TasksNeverWaitForEachOther) {
  TaskRunner runner;
  Gate gate;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(runner.Run([&] { gate.Enter(); }));
  }
  // All five are under way together, each on a thread of its own.
  EXPECT_TRUE(gate.AwaitInside(5));
  // Exactly five: a blocked thread cannot be taken again, and no spare one is started.
  EXPECT_EQ(runner.Threads(), 5u);
  gate.Open();
}

TEST(TaskRunnerTest, AThreadThatFinishedTakesTheNextTask) {
  TaskRunner runner;
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(runner.Run([&] {
      std::lock_guard<std::mutex> lock(mu);
      threads.insert(std::this_thread::get_id());
      done = true;
    }));
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    // Back among the idle before the next one comes.
    ASSERT_TRUE(Eventually([&] { return runner.IdleThreads() == 1; }));
  }
  // An id may be used again once its thread has ended, but the idle count of 1 after every task
  // shows that the thread was still there.
  EXPECT_EQ(threads.size(), 1u);
}

TEST(TaskRunnerTest, IdleThreadsLeaveAfterAWhile) {
  TaskRunner runner(absl::Milliseconds(50));
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(runner.Run([&] { gate.Enter(); }));
  ASSERT_TRUE(gate.AwaitInside(3));
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return runner.Threads() == 0; }));
  // And the runner starts afresh.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(runner.Run([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(TaskRunnerTest, TheEndWaitsForTasksUnderWay) {
  // Outlives the runner, whose tasks write to it until its destructor returns.
  std::atomic<int> finished{0};
  {
    TaskRunner runner;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(runner.Run([&] {
        std::this_thread::sleep_for(milliseconds(200));
        ++finished;
      }));
    }
  }
  // Read without waiting: the destructor at the end of the block must have sat out the 200 ms
  // sleeps.
  EXPECT_EQ(finished.load(), 3);
}

TEST(TaskRunnerTest, ATaskThatThrowsLeavesTheThreadServing) {
  TaskRunner runner;
  ASSERT_TRUE(runner.Run([] { throw std::runtime_error("thrown"); }));
  // An exception leaving a thread's function would end the process, so an idle thread here means
  // that the runner caught it.
  ASSERT_TRUE(Eventually([&] { return runner.IdleThreads() == 1; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(runner.Run([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

#ifdef __linux__
TEST(TaskRunnerTest, ThreadsBearTheirName) {
  TaskRunner runner(absl::Seconds(45), "monitor-test");
  std::string name;
  std::atomic<bool> done{false};
  ASSERT_TRUE(runner.Run([&] {
    // Linux limits a thread name to 15 characters and the terminating null; "monitor-test" has 12.
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    // Set last: whoever sees the atomic true also sees the finished `name`, which has no lock of
    // its own.
    done = true;
  }));
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_EQ(name, "monitor-test");
}
#endif

}  // namespace
}  // namespace monitor
