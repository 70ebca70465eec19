// Readings with a time limit, with stand-in readings that hang until the
// test releases them (gates.h). Built on Linux and, in the cross-build, under
// wine.
#include "platform/bounded_reads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gates.h"
#include "thread_count.h"

namespace monitor::platform {
namespace {

using ::monitor::testing::Gates;
using ::monitor::testing::SettledThreadCount;
using ::monitor::testing::ThreadCount;
using ::monitor::testing::ThreadCountSettledAt;

// A reader of `gates` that releases them when the test ends, so that no
// helper thread stays blocked.
struct Rig {
  explicit Rig(BoundedReads::Joining joining =
                   BoundedReads::Joining::kWithinTheReadingsLimit)
      : reads(joining) {}
  ~Rig() { gates->ReleaseAll(); }
  // A reading of `key` that gives `value`, or an error for a negative one.
  absl::StatusOr<int> Read(const std::string& key, absl::Duration limit,
                           int value = 1) {
    return reads.Read(key, limit, [g = gates, key, value] {
      return StandIn(*g, key, value);
    });
  }
  static absl::StatusOr<int> StandIn(Gates& gates, const std::string& key,
                                     int value) {
    gates.Pass(key);
    if (value < 0) return absl::NotFoundError(key + ": gone");
    return value;
  }
  std::shared_ptr<Gates> gates = std::make_shared<Gates>();
  BoundedReads reads;
};

TEST(BoundedReadsTest, ResultsOfEveryTypeAndErrorsComeThrough) {
  Rig rig;
  absl::StatusOr<int> number = rig.Read("a", absl::Seconds(30), 7);
  ASSERT_TRUE(number.ok()) << number.status();
  EXPECT_EQ(*number, 7);
  absl::StatusOr<std::vector<std::string>> names =
      rig.reads.Read("names", absl::Seconds(30), [] {
        return absl::StatusOr<std::vector<std::string>>(
            std::vector<std::string>{"C:", "D:"});
      });
  ASSERT_TRUE(names.ok()) << names.status();
  EXPECT_THAT(*names, ::testing::ElementsAre("C:", "D:"));
  absl::StatusOr<int> gone = rig.Read("b", absl::Seconds(30), -1);
  EXPECT_TRUE(absl::IsNotFound(gone.status())) << gone.status();
  EXPECT_EQ(gone.status().message(), "b: gone");
  // Each call reads afresh once the previous reading has returned.
  ASSERT_TRUE(rig.Read("a", absl::Seconds(30)).ok());
  EXPECT_EQ(rig.gates->Passes("a"), 2);
}

TEST(BoundedReadsTest, AHungReadingIsWaitedForOnceThenFailsAtOnce) {
  Rig rig;
  rig.gates->Hold("GetIfTable2");
  const absl::Time start = absl::Now();
  absl::StatusOr<int> first = rig.Read("GetIfTable2", absl::Seconds(1));
  const absl::Duration waited = absl::Now() - start;
  EXPECT_TRUE(absl::IsDeadlineExceeded(first.status())) << first.status();
  EXPECT_EQ(first.status().message(), "GetIfTable2: no answer within 1s");
  EXPECT_GE(waited, absl::Milliseconds(990));
  EXPECT_LT(waited, absl::Seconds(5));

  // While it hangs, callers fail at once, and no reading is added.
  for (int i = 0; i < 3; ++i) {
    const absl::Time again_start = absl::Now();
    absl::StatusOr<int> again = rig.Read("GetIfTable2", absl::Seconds(1));
    EXPECT_LT(absl::Now() - again_start, absl::Milliseconds(500));
    EXPECT_TRUE(absl::IsDeadlineExceeded(again.status())) << again.status();
  }
  EXPECT_EQ(rig.gates->Passes("GetIfTable2"), 1);
  // Other keys are read as usual.
  EXPECT_TRUE(rig.Read("GlobalMemoryStatusEx", absl::Seconds(1)).ok());

  // Once the hung reading returns, the key is read afresh.
  rig.gates->Release("GetIfTable2");
  absl::StatusOr<int> later = rig.Read("GetIfTable2", absl::Seconds(1));
  for (int i = 0; i < 1000 && !later.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later = rig.Read("GetIfTable2", absl::Seconds(1));
  }
  ASSERT_TRUE(later.ok()) << later.status();
  // A caller arriving just as the hung reading returns may be given its
  // result; after that, the next caller reads afresh.
  const int reads = rig.gates->Passes("GetIfTable2");
  EXPECT_GE(reads, 1);
  EXPECT_LE(reads, 2);
  ASSERT_TRUE(rig.Read("GetIfTable2", absl::Seconds(1)).ok());
  EXPECT_EQ(rig.gates->Passes("GetIfTable2"), reads + 1);
}

TEST(BoundedReadsTest, JoinersWithinTheirOwnLimitWaitPastTheReadingsLimit) {
  Rig rig(BoundedReads::Joining::kWithinOwnLimit);
  rig.gates->Hold("lookup");
  absl::StatusOr<int> first = rig.Read("lookup", absl::Milliseconds(100), 5);
  EXPECT_TRUE(absl::IsDeadlineExceeded(first.status())) << first.status();
  EXPECT_EQ(first.status().message(), "lookup: no answer within 100ms");

  // Past the first caller's limit, a joiner still waits its own.
  const absl::Time start = absl::Now();
  absl::StatusOr<int> second = rig.Read("lookup", absl::Milliseconds(300), 5);
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(290));
  EXPECT_EQ(second.status().message(), "lookup: no answer within 300ms");

  // One still waiting when the reading returns gets its result.
  absl::StatusOr<int> third = absl::UnknownError("not run");
  std::thread waiter([&] { third = rig.Read("lookup", absl::Seconds(30), 5); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rig.gates->Release("lookup");
  waiter.join();
  ASSERT_TRUE(third.ok()) << third.status();
  EXPECT_EQ(*third, 5);
  EXPECT_EQ(rig.gates->Passes("lookup"), 1);
}

TEST(BoundedReadsTest, CallersWithinTheLimitShareOneReading) {
  Rig rig;
  rig.gates->Hold("sockets");
  std::vector<absl::StatusOr<int>> results(4, absl::UnknownError("not run"));
  std::vector<std::thread> callers;
  for (size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back(
        [&, i] { results[i] = rig.Read("sockets", absl::Seconds(30), 42); });
  }
  // Let them all arrive, then let the one reading return.
  for (int i = 0; i < 500 && rig.gates->Passes("sockets") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rig.gates->Release("sockets");
  for (std::thread& t : callers) t.join();
  for (const absl::StatusOr<int>& r : results) {
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(*r, 42);
  }
  EXPECT_EQ(rig.gates->Passes("sockets"), 1);
}

TEST(BoundedReadsTest, ReadingsStartedSideBySideShareOneLimit) {
  Rig rig;
  const std::vector<std::string> drives = {
      "volume of C:", "volume of D:", "volume of E:", "volume of F:"};
  for (size_t i = 1; i < drives.size(); ++i) rig.gates->Hold(drives[i]);
  const absl::Time start = absl::Now();
  std::vector<BoundedReads::Pending<absl::StatusOr<int>>> pending;
  for (const std::string& d : drives) {
    pending.push_back(rig.reads.Start(d, absl::Seconds(1), [g = rig.gates, d] {
      return Rig::StandIn(*g, d, 1);
    }));
  }
  EXPECT_TRUE(pending[0].Wait().ok());
  for (size_t i = 1; i < pending.size(); ++i) {
    absl::StatusOr<int> r = pending[i].Wait();
    EXPECT_EQ(r.status().message(), drives[i] + ": no answer within 1s");
  }
  EXPECT_LT(absl::Now() - start, absl::Milliseconds(2500));
}

TEST(BoundedReadsTest, AKeyReadAsAnotherTypeFails) {
  Rig rig;
  rig.gates->Hold("k");
  auto pending = rig.reads.Start("k", absl::Seconds(5), [g = rig.gates] {
    return Rig::StandIn(*g, "k", 1);
  });
  absl::StatusOr<std::string> other = rig.reads.Read(
      "k", absl::Seconds(5), [] { return absl::StatusOr<std::string>("x"); });
  EXPECT_TRUE(absl::IsInternal(other.status())) << other.status();
  rig.gates->Release("k");
  EXPECT_TRUE(pending.Wait().ok());
}

TEST(BoundedReadsTest, NoPileOfThreads) {
  const int before = SettledThreadCount();
  ASSERT_GT(before, 0);
  {
    Rig rig;
    // Quick readings: their helpers end.
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(rig.Read("q", absl::Seconds(5)).ok());
    EXPECT_LE(ThreadCountSettledAt(before), before);

    // A hung key asked for again and again keeps one helper.
    rig.gates->Hold("h");
    for (int i = 0; i < 20; ++i) {
      EXPECT_FALSE(rig.Read("h", absl::Milliseconds(50)).ok());
    }
    EXPECT_EQ(rig.gates->Passes("h"), 1);
    EXPECT_EQ(ThreadCount(), before + 1);
  }
  // The reader is gone, its stuck helper was released and ends too.
  EXPECT_LE(ThreadCountSettledAt(before), before);
}

}  // namespace
}  // namespace monitor::platform
