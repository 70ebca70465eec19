// The mail client's connect step without a network: how the time is shared
// among a host's addresses, and name resolution within the step's limit,
// with a stand-in resolver.
#include "smtp/tcp_dial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"

namespace monitor {
namespace {

using ::testing::HasSubstr;

TEST(AttemptDeadlineTest, SharesTheTimeLeftWithAMinimum) {
  const absl::Time now = absl::FromUnixSeconds(1000);
  const struct {
    absl::Duration left;
    size_t addresses;
    absl::Duration attempt;
  } cases[] = {
      {absl::Seconds(30), 1, absl::Seconds(30)},  // all of it for the last
      {absl::Seconds(30), 2, absl::Seconds(15)},
      {absl::Seconds(30), 3, absl::Seconds(10)},
      {absl::Seconds(30), 20, absl::Seconds(2)},  // not less than 2 s
      {absl::Seconds(3), 2, absl::Seconds(2)},
      {absl::Seconds(1), 4, absl::Seconds(1)},  // but never past the end
      {absl::ZeroDuration(), 2, absl::ZeroDuration()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttemptDeadline(now, now + c.left, c.addresses), now + c.attempt)
        << c.left << " left for " << c.addresses << " addresses";
  }
}

// A stand-in for the system's resolver that hangs until released, counting
// its calls.
struct HangingLookup {
  absl::Notification release;
  std::atomic<int> calls{0};
  std::atomic<int> done{0};

  TimedResolver::Lookup Function() {
    return [this](const std::string&, const std::string&)
               -> absl::StatusOr<std::vector<platform::SocketAddress>> {
      ++calls;
      release.WaitForNotification();
      ++done;
      return std::vector<platform::SocketAddress>{platform::LoopbackAddress(1)};
    };
  }

  // Lets every lookup answer and waits until they have: the helper threads
  // use this object.
  void Finish() {
    if (!release.HasBeenNotified()) release.Notify();
    while (done < calls) absl::SleepFor(absl::Milliseconds(5));
  }

  ~HangingLookup() { Finish(); }
};

TEST(TimedResolverTest, AHangingLookupEndsTheStepAtItsLimit) {
  HangingLookup lookup;
  TimedResolver resolver(lookup.Function());

  const absl::Time start = absl::Now();
  const absl::StatusOr<platform::TcpSocket> socket =
      DialTcp("mail.example.com", "465", absl::Milliseconds(300), resolver);
  const absl::Duration took = absl::Now() - start;

  EXPECT_TRUE(absl::IsDeadlineExceeded(socket.status()));
  EXPECT_EQ(socket.status().message(),
            "lookup mail.example.com: timed out after 300ms");
  EXPECT_GE(took, absl::Milliseconds(300));
  EXPECT_LT(took, absl::Seconds(2));
}

TEST(TimedResolverTest, LaterCallersWaitForTheLookupStillRunning) {
  HangingLookup lookup;
  TimedResolver resolver(lookup.Function());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(absl::IsDeadlineExceeded(
        resolver
            .Resolve("mail.example.com", "465",
                     absl::Now() + absl::Milliseconds(50))
            .status()));
  }
  // Another name is another lookup.
  EXPECT_TRUE(absl::IsDeadlineExceeded(
      resolver
          .Resolve("other.example.com", "465",
                   absl::Now() + absl::Milliseconds(50))
          .status()));
  EXPECT_EQ(lookup.calls, 2);

  // A caller still waiting when it answers gets its answer.
  absl::StatusOr<std::vector<platform::SocketAddress>> waited;
  std::thread waiter([&] {
    waited = resolver.Resolve("mail.example.com", "465",
                              absl::Now() + absl::Seconds(10));
  });
  absl::SleepFor(absl::Milliseconds(50));
  lookup.Finish();
  waiter.join();
  ASSERT_TRUE(waited.ok()) << waited.status();
  EXPECT_EQ(waited->size(), 1u);

  // Answers are not kept: the next call asks again.
  const int before = lookup.calls;
  ASSERT_TRUE(
      resolver
          .Resolve("mail.example.com", "465", absl::Now() + absl::Seconds(10))
          .ok());
  EXPECT_EQ(lookup.calls, before + 1);
}

TEST(TimedResolverTest, AFailedLookupIsTheStepsError) {
  TimedResolver resolver(
      [](const std::string&, const std::string&)
          -> absl::StatusOr<std::vector<platform::SocketAddress>> {
        return absl::UnavailableError("Name or service not known");
      });
  const absl::StatusOr<platform::TcpSocket> socket =
      DialTcp("nowhere.invalid", "465", absl::Seconds(5), resolver);
  EXPECT_EQ(socket.status().message(),
            "lookup nowhere.invalid: Name or service not known");

  TimedResolver empty(
      [](const std::string&, const std::string&)
          -> absl::StatusOr<std::vector<platform::SocketAddress>> {
        return std::vector<platform::SocketAddress>{};
      });
  EXPECT_THAT(DialTcp("nowhere.invalid", "465", absl::Seconds(5), empty)
                  .status()
                  .message(),
              HasSubstr("connect to nowhere.invalid:465: no address"));
}

}  // namespace
}  // namespace monitor
