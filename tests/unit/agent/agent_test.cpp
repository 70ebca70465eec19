// The agent as one object, built with fakes: a fake host reader, scripted
// probes, no server or a client without a channel, and a manual clock. Each
// test destroys its agent, and nothing the agent started outlives it.
#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "check_entry.h"
#include "config/settings.h"
#include "eventually.h"
#include "fake_host_reader.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "log/capture.h"
#include "manual_clock.h"

namespace monitor {
namespace {

using ::monitor::testing::Check;
using ::monitor::testing::Eventually;
using ::monitor::testing::Settle;

using ::monitor::testing::FakeHostReader;
using ::monitor::testing::ManualClock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the fakes saw, in order, from any thread.
class Journal {
 public:
  void Note(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    notes_.push_back(std::move(what));
  }
  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> lock(mu_);
    return notes_;
  }
  size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::count(notes_.begin(), notes_.end(), what);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> notes_;
};

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() {
    config_.Monitor.Checks = {
        Check("web", {.uri = "https://web.test/"}),
        Check("site", {.type = "cert", .uri = "https://site.test/"})};
  }

  // An agent on the fakes; the link's opening is noted, and gives `client`.
  std::unique_ptr<Agent> MakeAgent(
      std::function<std::unique_ptr<link::MonitorServiceClient>()> client =
          nullptr) {
    AgentParts parts;
    parts.clock = &clock_;
    parts.host = std::move(host_);
    parts.dry_run = dry_run_;
    parts.probe =
        [this](const std::string& uri) -> absl::StatusOr<std::string> {
      journal_.Note("probe " + uri);
      if (probe_) return probe_(uri);
      return std::string("ok");
    };
    parts.cert_fetch = [this](const std::string& uri, absl::Duration, Clock&) {
      journal_.Note("fetch " + uri);
      return CertExpiryResult{};
    };
    parts.send_mail = [this](const MonitorPushEmailConfig&,
                             const std::string& subject, const std::string&) {
      journal_.Note("mail " + subject);
    };
    parts.open_link = [this, client](const Settings&) {
      journal_.Note("link");
      return client ? client() : nullptr;
    };
    return std::make_unique<Agent>(ResolveSettings(config_, "/opt/agent"),
                                   std::move(parts));
  }

  Config config_;
  ManualClock clock_;  // 2024-07-28T01:30:00Z
  Journal journal_;
  std::function<absl::StatusOr<std::string>(const std::string&)> probe_;
  std::unique_ptr<FakeHostReader> host_ = std::make_unique<FakeHostReader>();
  DryRun* dry_run_ = nullptr;
};

// What a dry run was handed, in order.
class RecordedDryRun final : public DryRun {
 public:
  void Pass(const HttpPassResult& result) override {
    for (const HttpCheckOutcome& o : result.outcomes) {
      notes.push_back("http " + o.check.Name + (o.failure ? " failed" : " ok"));
    }
    notes.push_back(absl::StrCat("http notices ", result.batch.alarms.size(),
                                 "+", result.batch.restores.size()));
  }
  void Pass(const CertPassResult& result) override {
    for (const CertCheckOutcome& o : result.outcomes) {
      notes.push_back("cert " + o.check.Name);
    }
  }
  void Sample(const google::protobuf::Message& sample) override {
    notes.push_back("sample " + sample.GetDescriptor()->name());
  }
  void NoSample(const google::protobuf::Descriptor& kind,
                const absl::Status& why) override {
    notes.push_back(absl::StrCat("no ", kind.name(), ": ", why.message()));
  }
  std::vector<std::string> notes;
};

TEST_F(AgentTest, EachCheckPassRunsOnceAtStartThenOnItsSchedule) {
  std::unique_ptr<Agent> agent = MakeAgent();
  agent->Start();
  ASSERT_TRUE(Eventually([&] {
    return journal_.Count("probe https://web.test/") == 1 &&
           journal_.Count("fetch https://site.test/") == 1;
  }));
  // "*/30 * * * * *": the next HTTP pass at 01:30:30; the certificate pass
  // waits for 09:00.
  clock_.Advance(absl::Seconds(30));
  ASSERT_TRUE(Eventually(
      [&] { return journal_.Count("probe https://web.test/") == 2; }));
  Settle();
  EXPECT_EQ(journal_.Count("fetch https://site.test/"), 1u);
  // The link was asked for before any pass, though none is configured.
  EXPECT_EQ(journal_.Notes().front(), "link");
  agent.reset();
}

TEST_F(AgentTest, NoChecksNoJob) {
  config_.Monitor.Checks.clear();
  log::LogCapture capture;
  std::unique_ptr<Agent> agent = MakeAgent();
  agent->Start();
  clock_.Advance(absl::Hours(24));
  Settle();
  EXPECT_THAT(capture.entries(), IsEmpty());
  EXPECT_THAT(journal_.Notes(), ElementsAre("link"));
  EXPECT_EQ(agent->runner().Threads(), 0u);
}

TEST_F(AgentTest, ARejectedExpressionLeavesOnlyThePassAtStart) {
  config_.Monitor.Task.CheckHttpCron = "*/5 * * * *";  // five fields
  std::unique_ptr<Agent> agent = MakeAgent();
  agent->Start();
  ASSERT_TRUE(Eventually(
      [&] { return journal_.Count("probe https://web.test/") == 1; }));
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(absl::Seconds(30));
    Settle();
  }
  EXPECT_EQ(journal_.Count("probe https://web.test/"), 1u);
}

// The link is asked for before any pass runs, so that the first failing
// pass has its delivery ready; here mail, noted by the fake sender.
TEST_F(AgentTest, TheLinkIsOpenedBeforeTheFirstPassDelivers) {
  config_.Monitor.Push.Enabled = true;
  config_.Monitor.Push.Type = "email";
  config_.Monitor.Push.Email.AlarmSubject = "告警";
  probe_ = [](const std::string&) -> absl::StatusOr<std::string> {
    return absl::UnavailableError("down");
  };
  std::unique_ptr<Agent> agent = MakeAgent();
  agent->Start();
  ASSERT_TRUE(Eventually([&] { return journal_.Count("mail 告警") == 1; }));
  const std::vector<std::string> notes = journal_.Notes();
  EXPECT_EQ(notes.front(), "link");
  EXPECT_TRUE(agent->alarm_tables().alarmRaisedAt.Contains("N-web"));
}

TEST_F(AgentTest, MetricJobsOnlyWithTheLinkAndOsCheckEnabled) {
  const std::string no_channel =
      "ERROR rpc error: code = Unavailable desc = no channel to the "
      "monitoring server";
  config_.Monitor.Checks.clear();
  config_.Monitor.Push.Enabled = true;
  config_.Monitor.Push.Type = "server";
  config_.Monitor.Push.ServerAddr = "127.0.0.1:1";
  for (bool os_check : {false, true}) {
    SCOPED_TRACE(os_check ? "os-check-enabled" : "no os check");
    config_.Monitor.OsCheckEnabled = os_check;
    log::LogCapture capture;
    const auto logged = [&] {
      std::vector<std::string> lines;
      for (const auto& r : capture.entries()) {
        lines.push_back(r.level + " " + r.message);
      }
      return lines;
    };
    {
      std::unique_ptr<Agent> agent = MakeAgent(
          [] { return std::make_unique<link::MonitorServiceClient>(nullptr); });
      agent->Start();
      ASSERT_NE(agent->client(), nullptr);
      if (os_check) {
        // The system information at start, sent through the client.
        EXPECT_TRUE(Eventually([&] { return !logged().empty(); }));
      } else {
        Settle();
      }
    }
    const std::vector<std::string> lines = logged();
    if (os_check) {
      EXPECT_THAT(lines, ElementsAre(no_channel));
    } else {
      EXPECT_THAT(lines, IsEmpty());
    }
  }
}

// A clock that fails once it is broken: what a start-up failure after the
// link was opened looks like to the agent (the first schedule reads it).
class BreakableClock : public ManualClock {
 public:
  absl::Time Now() override {
    if (broken) throw std::runtime_error("the clock failed");
    return ManualClock::Now();
  }
  std::atomic<bool> broken{false};
};

TEST(AgentStartTest, AFailureAfterTheLinkOpenedClosesItBeforeItIsThrownOn) {
  Config config;
  config.Monitor.Checks = {Check("web", {.uri = "https://web.test/"})};
  config.Monitor.Push.Enabled = true;
  config.Monitor.Push.Type = "server";
  config.Monitor.Push.ServerAddr = "127.0.0.1:1";
  BreakableClock clock;
  AgentParts parts;
  parts.clock = &clock;
  parts.host = std::make_unique<FakeHostReader>();
  parts.probe = [](const std::string&) -> absl::StatusOr<std::string> {
    return std::string("ok");
  };
  parts.cert_fetch = [](const std::string&, absl::Duration, Clock&) {
    return CertExpiryResult{};
  };
  // A real channel: until it is closed, a call goes out (and finds no
  // server) instead of failing at once for want of a channel.
  link::MonitorServiceClient* opened = nullptr;
  parts.open_link = [&](const Settings&) {
    auto client = std::make_unique<link::MonitorServiceClient>(
        grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()),
        absl::Seconds(5));
    EXPECT_THAT(
        std::string(client->AddBasisCurrentMonitor({}).status().message()),
        ::testing::Not(::testing::HasSubstr("no channel")));
    opened = client.get();
    clock.broken = true;
    return client;
  };
  auto agent = std::make_unique<Agent>(ResolveSettings(config, "/opt/agent"),
                                       std::move(parts));
  EXPECT_THROW(agent->Start(), std::runtime_error);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(agent->client(), opened);
  EXPECT_EQ(opened->AddBasisCurrentMonitor({}).status(),
            link::NoChannelError());
  clock.broken = false;
}

// monitor-doctor --once: every job once, in set-up order, with metrics off
// and no link; the rate jobs' warm-up runs are not shown, and nothing is
// delivered or sent.
TEST_F(AgentTest, ADryRunRunsEachJobOnceAndDeliversNothing) {
  config_.Monitor.Push.Enabled = true;
  config_.Monitor.Push.Type = "email";
  probe_ = [](const std::string&) -> absl::StatusOr<std::string> {
    return absl::UnavailableError("down");
  };
  host_->memory = absl::UnavailableError("no memory figures");
  RecordedDryRun dry_run;
  dry_run_ = &dry_run;
  std::unique_ptr<Agent> agent = MakeAgent();
  agent->RunOnce();
  EXPECT_THAT(
      dry_run.notes,
      ElementsAre("http web failed", "http notices 1+0", "cert site",
                  "sample SystemInfoMonitor",
                  "no MemoryCurrentMonitor: skipped memory sample: reading "
                  "memory failed: no memory figures",
                  "sample BasisCurrentMonitor", "sample NetworkCurrentMonitor",
                  "sample DiskCurrentMonitor"));
  // No link, no mail; the alarm state is the agent's own.
  EXPECT_THAT(journal_.Notes(), ElementsAre("probe https://web.test/",
                                            "fetch https://site.test/"));
  EXPECT_TRUE(agent->alarm_tables().alarmRaisedAt.Contains("N-web"));

  // Without checks only the metric jobs run.
  config_.Monitor.Checks.clear();
  dry_run.notes.clear();
  host_ = std::make_unique<FakeHostReader>();
  agent = MakeAgent();
  agent->RunOnce();
  EXPECT_EQ(dry_run.notes.size(), 5u);
  EXPECT_EQ(dry_run.notes.front(), "sample SystemInfoMonitor");
}

TEST_F(AgentTest, WithoutADryRunRunOnceDoesNothing) {
  std::unique_ptr<Agent> agent = MakeAgent();
  agent->RunOnce();
  EXPECT_THAT(journal_.Notes(), IsEmpty());
}

TEST_F(AgentTest, ItsEndWaitsForPassesUnderWayAndStopsEveryFiring) {
  std::mutex mu;
  std::condition_variable changed;
  bool release = false;
  bool in_probe = false;
  std::atomic<bool> probe_returned{false};
  probe_ = [&](const std::string&) -> absl::StatusOr<std::string> {
    std::unique_lock<std::mutex> lock(mu);
    in_probe = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    probe_returned = true;
    return std::string("ok");
  };
  std::unique_ptr<Agent> agent = MakeAgent();
  agent->Start();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return in_probe; }));
  }
  std::atomic<bool> ended{false};
  std::thread ender([&] {
    agent.reset();
    ended = true;
  });
  Settle();
  EXPECT_FALSE(ended.load());  // the pass is still under way
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    changed.notify_all();
  }
  ender.join();
  EXPECT_TRUE(probe_returned.load());
  // No scheduler is left to fire.
  const size_t probes = journal_.Count("probe https://web.test/");
  clock_.Advance(absl::Seconds(60));
  Settle();
  EXPECT_EQ(journal_.Count("probe https://web.test/"), probes);
}

}  // namespace
}  // namespace monitor
