// The metric job table and the order of set-up, with a stand-in for the
// agent's schedulers.
#include "metrics/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monitor {
namespace {

using ::testing::ElementsAre;

// Samplers that record their name when run.
struct Recorder {
  std::vector<std::string> runs;

  std::function<void()> Sampler(std::string name) {
    return [this, name] { runs.push_back(name); };
  }
  MetricSamplers Samplers() {
    return {Sampler("system_info"), Sampler("memory"), Sampler("basic"),
            Sampler("network"), Sampler("disk")};
  }
};

// Notes what it is asked to schedule, and runs at once on the calling
// thread what it is asked to run now.
class RecordingJobs final : public JobScheduler {
 public:
  absl::Status Schedule(std::string_view expression,
                        std::function<void()> job) override {
    calls.push_back("schedule " + std::string(expression));
    jobs.push_back(std::move(job));
    return expression == "rejected" ? absl::InvalidArgumentError("rejected")
                                    : absl::OkStatus();
  }
  void RunNow(std::function<void()> job) override {
    calls.push_back("run now");
    job();
  }

  std::vector<std::string> calls;
  std::vector<std::function<void()>> jobs;
};

std::vector<std::string> Expressions(const std::vector<MetricJob>& jobs) {
  std::vector<std::string> out;
  for (const MetricJob& job : jobs) out.push_back(job.expression);
  return out;
}

TEST(MetricJobsTest, RowsPairTheSchedulesWithTheirSamplersInOrder) {
  Recorder recorder;
  std::vector<MetricJob> jobs =
      MetricJobs(ResolveSettings(Config{}, "").schedules, recorder.Samplers());
  EXPECT_THAT(Expressions(jobs),
              ElementsAre("0 0 * * * *", "*/5 * * * * *", "*/3 * * * * *",
                          "*/5 * * * * *", "*/10 * * * * *"));
  for (const MetricJob& job : jobs) job.sampler();
  EXPECT_THAT(recorder.runs,
              ElementsAre("system_info", "memory", "basic", "network", "disk"));
}

TEST(MetricJobsTest, AnyOtherTextIsKeptAsWritten) {
  Config config;
  MonitorTaskConfig& task = config.Monitor.Task;
  task.OsCron = "@hourly";
  task.MemoryCron = "*/7 * * * * *";
  task.BasicCron = "not an expression";
  task.NetworkCron = "";
  task.DiskCron = "   ";
  task.CheckHttpCron = "*/1 * * * * *";  // not a metric job
  Recorder recorder;
  EXPECT_THAT(Expressions(MetricJobs(ResolveSettings(config, "").schedules,
                                     recorder.Samplers())),
              ElementsAre("@hourly", "*/7 * * * * *", "not an expression",
                          "*/5 * * * * *", "   "));
}

TEST(SetUpMetricJobsTest, SchedulesFiveJobsAndSystemInfoAfterTheFirst) {
  Recorder recorder;
  RecordingJobs jobs;
  Config config;
  config.Monitor.Task.BasicCron = "rejected";
  SetUpMetricJobs(ResolveSettings(config, "").schedules, recorder.Samplers(),
                  jobs);
  // A rejected expression changes nothing of the set-up.
  EXPECT_THAT(jobs.calls,
              ElementsAre("schedule 0 0 * * * *", "run now",
                          "schedule */5 * * * * *", "schedule rejected",
                          "schedule */5 * * * * *", "schedule */10 * * * * *"));
  EXPECT_THAT(recorder.runs, ElementsAre("system_info"));  // once, no job run
  for (const auto& job : jobs.jobs) job();
  EXPECT_THAT(recorder.runs, ElementsAre("system_info", "system_info", "memory",
                                         "basic", "network", "disk"));
}

}  // namespace
}  // namespace monitor
