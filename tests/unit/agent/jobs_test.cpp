// The job table: keys, effective expressions, which jobs are in use, and the
// order of set-up, with a stand-in for the agent's schedulers.
#include "agent/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monitor {
namespace {

using ::testing::ElementsAre;

// Notes what it is asked to schedule, and runs at once on the calling
// thread what it is asked to run now.
class RecordingJobs final : public JobScheduler {
 public:
  // Keeps the job even when the answer is an error, so that a test can run every body it was
  // handed. Only the exact text "rejected" is refused; no expression is parsed here.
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

// Settings that want metrics (the link's three keys and os-check-enabled),
// with one check or none.
Settings MetricSettings(Config config, bool with_check) {
  config.Monitor.OsCheckEnabled = true;
  config.Monitor.Push.Enabled = true;
  config.Monitor.Push.Type = "server";
  config.Monitor.Push.ServerAddr = "127.0.0.1:1";
  // A default entry is enough, since these tests need only a list that is not empty.
  if (with_check) config.Monitor.Checks.push_back(MonitorChecksConfig{});
  return ResolveSettings(std::move(config), "");
}

// Each job's body replaced by one that records the job's key.
std::vector<Job> Recorded(std::vector<Job> jobs,
                          std::vector<std::string>& runs) {
  // The key is captured by value because the loop's `job` is gone when the body runs. `runs` is
  // captured by reference and must outlive the returned jobs and whatever copies a scheduler
  // holds.
  for (Job& job : jobs)
    job.body = [&runs, key = job.key] { runs.push_back(key); };
  return jobs;
}

TEST(JobsTest, RowsInSetUpOrderWithTheirDefaults) {
  // An empty Config has no checks and no metrics switched on, yet all seven rows are expected:
  // Jobs lists a row whether or not it is in use.
  const std::vector<Job> jobs = Jobs(ResolveSettings(Config{}, ""), true, {});
  std::vector<std::string> rows;
  for (const Job& job : jobs) {
    // Each row becomes one string, so a mismatch shows key, expression, kind and flags together. A
    // row that neither runs at start nor warms up ends after its kind, as memory-cron does.
    rows.push_back(std::string(job.key) + " \"" + job.expression + "\"" +
                   (job.kind == JobKind::kCheck ? " check" : " metric") +
                   (job.runs_at_start ? " at start" : "") +
                   (job.warm_up_runs > 0
                        ? " warmed up " + std::to_string(job.warm_up_runs)
                        : ""));
  }
  EXPECT_THAT(rows,
              ElementsAre("check-http-cron \"*/30 * * * * *\" check at start",
                          "check-cert-cron \"0 0 9 * * *\" check at start",
                          "os-cron \"0 0 * * * *\" metric at start",
                          "memory-cron \"*/5 * * * * *\" metric",
                          "basic-cron \"*/3 * * * * *\" metric",
                          "network-cron \"*/5 * * * * *\" metric warmed up 2",
                          "disk-cron \"*/10 * * * * *\" metric warmed up 2"));
}

TEST(JobsTest, AnyOtherTextIsKeptAsWritten) {
  Config config;
  MonitorTaskConfig& task = config.Monitor.Task;
  task.CheckHttpCron = "*/1 * * * * *";
  task.CheckCertCron = "bad";
  task.OsCron = "@hourly";
  task.MemoryCron = "*/7 * * * * *";
  task.BasicCron = "not an expression";
  task.NetworkCron = "";
  task.DiskCron = "   ";
  const Settings settings = ResolveSettings(config, "");
  std::vector<std::string> expressions;
  for (const Job& job : Jobs(settings, true, {}))
    expressions.push_back(job.expression);
  EXPECT_THAT(expressions,
              ElementsAre("*/1 * * * * *", "bad", "@hourly", "*/7 * * * * *",
                          "not an expression", "*/5 * * * * *", "   "));
  // The record itself stays as loaded.
  EXPECT_EQ(settings.monitor().Task.NetworkCron, "");
}

// Checks need only a configured check, whatever the link's state. Metrics need both the settings
// that ask for them and an open link, which is why the second case expects none although its
// settings want them.
TEST(JobsTest, WhichJobsAreInUse) {
  struct Case {
    const char* name;
    Settings settings;
    bool link_open;
    bool checks, metrics;
  } cases[] = {
      {"nothing configured", ResolveSettings(Config{}, ""), true, false, false},
      {"a check, no link", MetricSettings(Config{}, true), false, true, false},
      {"metrics wanted, link open", MetricSettings(Config{}, false), true,
       false, true},
      {"both", MetricSettings(Config{}, true), true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Job> jobs = Jobs(c.settings, c.link_open, {});
    for (size_t i = 0; i < jobs.size(); ++i) {
      // Relies on the set-up order: rows 0 and 1 are the HTTP and certificate checks, and the rows
      // from 2 on are metrics. A new check row would have to move this bound.
      EXPECT_EQ(jobs[i].in_use, i < 2 ? c.checks : c.metrics) << jobs[i].key;
    }
  }
}

TEST(SetUpJobsTest, SchedulesInOrderAndRunsTheStartJobsRightAfterTheirOwn) {
  Config config;
  config.Monitor.Task.BasicCron = "rejected";
  std::vector<std::string> runs;
  RecordingJobs scheduler;
  // BasicCron is refused by the scheduler, but the network and disk jobs after it must still be
  // scheduled. Each "run now" has to follow its own job's "schedule" directly, not come after the
  // whole table.
  SetUpJobs(Recorded(Jobs(MetricSettings(config, true), true, {}), runs),
            scheduler);
  // A rejected expression changes nothing of the set-up.
  EXPECT_THAT(
      scheduler.calls,
      ElementsAre("schedule */30 * * * * *", "run now", "schedule 0 0 9 * * *",
                  "run now", "schedule 0 0 * * * *", "run now",
                  "schedule */5 * * * * *", "schedule rejected",
                  "schedule */5 * * * * *", "schedule */10 * * * * *"));
  // Nothing has fired yet, so these are just the runs at start.
  EXPECT_THAT(runs,
              ElementsAre("check-http-cron", "check-cert-cron", "os-cron"));
  // Firing each stored function by hand shows that it is bound to its own job, the refused one
  // included. Network and disk record a single run each, so their warm-up count does not multiply
  // the body here.
  runs.clear();
  for (const auto& job : scheduler.jobs) job();
  EXPECT_THAT(runs, ElementsAre("check-http-cron", "check-cert-cron", "os-cron",
                                "memory-cron", "basic-cron", "network-cron",
                                "disk-cron"));
}

// With no check and the link closed neither group is in use, even though the settings ask for
// metrics, so the scheduler must not be called at all.
TEST(SetUpJobsTest, JobsNotInUseAreLeftAlone) {
  std::vector<std::string> runs;
  RecordingJobs scheduler;
  SetUpJobs(Recorded(Jobs(MetricSettings(Config{}, false), false, {}), runs),
            scheduler);
  EXPECT_TRUE(scheduler.calls.empty());
  EXPECT_TRUE(runs.empty());
}

}  // namespace
}  // namespace monitor
