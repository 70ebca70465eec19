// The timer slack given to the threads a library starts.
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <thread>

#include "absl/time/time.h"

namespace monitor::platform {
namespace {

long Slack() { return prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); }

// A new thread inherits the slack its creating thread has at that moment, so this shows what a
// helper started now would get. The join() finishes the write to slack before it is returned.
long SlackOfANewThread() {
  long slack = -1;
  std::thread([&slack] { slack = Slack(); }).join();
  return slack;
}

TEST(ScopedTimerSlackTest,
     ThreadsStartedMeanwhileKeepItAndTheCallerGetsItsOwnBack) {
  const long before = Slack();
  ASSERT_GT(before, 0);
  long started_within = -1;
  {
    const ScopedTimerSlack slack(absl::Milliseconds(250));
    // The kernel counts timer slack in nanoseconds: 250 ms * 1'000'000 = 250'000'000.
    EXPECT_EQ(Slack(), 250'000'000);
    started_within = SlackOfANewThread();
  }
  EXPECT_EQ(started_within, 250'000'000);
  EXPECT_EQ(Slack(), before);
  EXPECT_EQ(SlackOfANewThread(), before);
}

TEST(ScopedTimerSlackTest, NoSlackChangesNothing) {
  const long before = Slack();
  {
    const ScopedTimerSlack none(absl::ZeroDuration());
    EXPECT_EQ(Slack(), before);
  }
  EXPECT_EQ(Slack(), before);
}

}  // namespace
}  // namespace monitor::platform
