// The metric job table and the order of set-up, with a scheduler stand-in.
#include "metrics/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace monitor {
namespace {

using ::testing::ElementsAre;

// Samplers that record their name when run.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> runs;

  std::function<void()> Sampler(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mu);
      runs.push_back(name);
      cv.notify_all();
    };
  }
  MetricSamplers Samplers() {
    return {Sampler("system_info"), Sampler("memory"), Sampler("basic"),
            Sampler("network"), Sampler("disk")};
  }
  // Waits up to 5 s for `name` to have run.
  bool WaitFor(const std::string& name) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::find(runs.begin(), runs.end(), name) != runs.end();
    });
  }
};

std::vector<std::string> Expressions(const std::vector<MetricJob>& jobs) {
  std::vector<std::string> out;
  for (const MetricJob& job : jobs) out.push_back(job.expression);
  return out;
}

TEST(MetricJobsTest, EmptyExpressionsTakeTheDefaults) {
  Recorder recorder;
  std::vector<MetricJob> jobs =
      MetricJobs(MonitorTaskConfig{}, recorder.Samplers());
  EXPECT_THAT(Expressions(jobs),
              ElementsAre("0 0 * * * *", "*/5 * * * * *", "*/3 * * * * *",
                          "*/5 * * * * *", "*/10 * * * * *"));
  for (const MetricJob& job : jobs) job.sampler();
  EXPECT_THAT(recorder.runs,
              ElementsAre("system_info", "memory", "basic", "network", "disk"));
}

TEST(MetricJobsTest, AnyOtherTextIsKeptAsWritten) {
  MonitorTaskConfig task;
  task.OsCron = "@hourly";
  task.MemoryCron = "*/7 * * * * *";
  task.BasicCron = "not an expression";
  task.NetworkCron = "";
  task.DiskCron = "   ";
  task.CheckHttpCron = "*/1 * * * * *";  // not a metric job
  Recorder recorder;
  EXPECT_THAT(Expressions(MetricJobs(task, recorder.Samplers())),
              ElementsAre("@hourly", "*/7 * * * * *", "not an expression",
                          "*/5 * * * * *", "   "));
}

TEST(SetUpMetricJobsTest, StartsFiveSchedulersAndSystemInfoAfterTheFirst) {
  Recorder recorder;
  std::vector<std::string> started;
  std::vector<bool> system_info_seen;  // when each scheduler was started
  MonitorTaskConfig task;
  task.BasicCron = "rejected";
  SetUpMetricJobs(task, recorder.Samplers(),
                  [&](std::string_view expression, std::function<void()>) {
                    // From the second row on, the system information sample
                    // must already be on its way.
                    system_info_seen.push_back(started.empty() ||
                                               recorder.WaitFor("system_info"));
                    started.emplace_back(expression);
                    return expression == "rejected"
                               ? absl::InvalidArgumentError("rejected")
                               : absl::OkStatus();
                  });
  EXPECT_THAT(started, ElementsAre("0 0 * * * *", "*/5 * * * * *", "rejected",
                                   "*/5 * * * * *", "*/10 * * * * *"));
  EXPECT_THAT(system_info_seen, ElementsAre(true, true, true, true, true));
  ASSERT_TRUE(recorder.WaitFor("system_info"));
  std::lock_guard<std::mutex> lock(recorder.mu);
  EXPECT_THAT(recorder.runs, ElementsAre("system_info"));  // once, no job run
}

}  // namespace
}  // namespace monitor
