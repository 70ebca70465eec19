// The send step and what a sampler logs.
#include "metrics/send.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace monitor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ::monitor::testing::LoggedBy;
using Entry = std::pair<std::string, std::string>;

// The whole log entry is compared, so a status code name put in front of the text, as
// Status::ToString() does, would fail the test.
TEST(SendStepTest, AFailedCallLogsItsErrorTextAlone) {
  const std::string text =
      "rpc error: code = Unavailable desc = connection refused";
  EXPECT_THAT(LoggedBy([&] { SendStep(absl::UnavailableError(text)); }),
              ElementsAre(Entry("ERROR", text)));
}

// Only a call that fails is logged. A reply that arrives with code 500 and a message is as silent
// as a default one.
TEST(SendStepTest, RepliesAreNotLookedAt) {
  service::ResultResponse refused;
  refused.set_code(500);
  refused.set_msg("refused");
  EXPECT_THAT(LoggedBy([&] {
                SendStep(service::ResultResponse());
                SendStep(refused);
              }),
              IsEmpty());
}

TEST(SendSampleTest, SendsAFilledSampleOnce) {
  service::MemoryCurrentMonitor sample;
  sample.set_sysno("SYS-01");
  std::vector<service::MemoryCurrentMonitor> sent;
  // The sender notes the message before it returns its error, so a count of one also shows that a
  // missed deadline does not lead to a second attempt.
  auto logged = LoggedBy([&] {
    SendSample<service::MemoryCurrentMonitor>(
        sample, [&](const service::MemoryCurrentMonitor& m) {
          sent.push_back(m);
          return absl::StatusOr<service::ResultResponse>(
              absl::DeadlineExceededError(
                  "rpc error: code = DeadlineExceeded desc = Deadline "
                  "Exceeded"));
        });
  });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sysno(), "SYS-01");
  EXPECT_THAT(logged, ElementsAre(Entry(
                          "ERROR",
                          "rpc error: code = DeadlineExceeded desc = Deadline "
                          "Exceeded")));
}

TEST(SendSampleTest, ASampleThatCouldNotBeFilledIsNotSent) {
  int calls = 0;
  auto logged = LoggedBy([&] {
    // The sample argument here is a bare error status that names no message type, so the template
    // argument says which sample was meant.
    SendSample<service::BasisCurrentMonitor>(
        absl::NotFoundError("skipped basic sample: reading CPU use failed: x"),
        [&](const service::BasisCurrentMonitor&) {
          ++calls;
          // This sender would report success, so the single ERROR entry expected below can only
          // come from the error that stood in for the sample.
          return absl::StatusOr<service::ResultResponse>(
              service::ResultResponse());
        });
  });
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(logged,
              ElementsAre(Entry(
                  "ERROR", "skipped basic sample: reading CPU use failed: x")));
}

}  // namespace
}  // namespace monitor
