// The agent against a real monitoring server over mutual TLS on loopback, and
// a real endpoint that is down: what it reports from its very start, and that
// nothing it started goes on once it is destroyed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "agent/agent.h"
#include "api/service.pb.h"
#include "check_endpoints.h"
#include "config/settings.h"
#include "link/channel.h"
#include "recording_server.h"
#include "server_link_fixture.h"

namespace monitor {
namespace {

using ::monitor::link::testing::RecordingServer;
using ::monitor::link::testing::ServerLinkFixture;

constexpr char kMethods[] = "/service.MonitorService/";
// A schedule that does not fire within a test.
constexpr char kNotNow[] = "0 0 0 1 1 *";

class AgentLinkTest : public ServerLinkFixture {
 protected:
  AgentLinkTest() : ServerLinkFixture("agent link test CA") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServerLinkFixture::SetUp());
    config_.Monitor.SysNo = "SYS-A";
    config_.Monitor.Push.Type = "server";
    config_.Monitor.Push.Enabled = true;
    config_.Monitor.Push.ServerAddr = server_->address();
    config_.Monitor.Push.Email.AlarmContent = "{name} 异常";
    MonitorTaskConfig& task = config_.Monitor.Task;
    task.CheckHttpCron = task.CheckCertCron = kNotNow;
    task.OsCron = task.MemoryCron = task.BasicCron = task.NetworkCron =
        task.DiskCron = kNotNow;
  }

  std::unique_ptr<Agent> StartAgent(AgentParts parts = {}) {
    auto agent = std::make_unique<Agent>(ResolveSettings(config_, base_.path()),
                                         std::move(parts));
    agent->Start();
    return agent;
  }

  testing::CheckEndpoints endpoints_;
  Config config_;
};

// The pass at start runs with the link already open, so its alarm reaches the
// server at once instead of failing for want of a client (and then staying
// unheard until the re-alarm interval), however slowly the link opens.
TEST_F(AgentLinkTest, TheFirstPassAlarmsThroughTheServer) {
  config_.Monitor.Checks = {endpoints_.Check("web", "down")};
  AgentParts parts;
  parts.open_link = [](const Settings& settings) {
    absl::SleepFor(absl::Milliseconds(500));
    return link::OpenServerLink(settings);
  };
  std::unique_ptr<Agent> agent = StartAgent(std::move(parts));
  ASSERT_TRUE(server_->WaitForRequests(1, absl::Seconds(20)));
  agent.reset();
  const std::vector<RecordingServer::Request> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, std::string(kMethods) + "AddAlarmInfoMonitor");
  service::AlarmInfoMonitor report;
  ASSERT_TRUE(report.ParseFromString(requests[0].bytes));
  EXPECT_EQ(report.sysno(), "SYS-A");
  EXPECT_EQ(report.status(), 1);
  EXPECT_EQ(report.type(), "statusCheck");
  EXPECT_EQ(report.alarminfo(), "web 异常<br>");
  ASSERT_EQ(report.alarmlist_size(), 1);
  EXPECT_EQ(report.alarmlist(0).businessno(), "N-web");
}

TEST_F(AgentLinkTest, NoReportAfterTheAgentIsDestroyed) {
  config_.Monitor.OsCheckEnabled = true;
  config_.Monitor.Task.MemoryCron = "* * * * * *";
  std::unique_ptr<Agent> agent = StartAgent();
  // The system information at start, then memory every second.
  ASSERT_TRUE(server_->WaitForRequests(3, absl::Seconds(20)));
  EXPECT_EQ(server_->Count("AddSystemInfoMonitor"), 1u);
  EXPECT_GE(server_->Count("AddMemoryCurrentMonitor"), 2u);
  agent.reset();
  const size_t after = server_->Requests().size();
  absl::SleepFor(absl::Milliseconds(2500));
  EXPECT_EQ(server_->Requests().size(), after);
}

}  // namespace
}  // namespace monitor
