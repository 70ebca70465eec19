// The agent's server link through outages and faulty servers, end to end:
// the real executable against monitor-sink (a separate process, so nothing
// in the agent is polled by a server living in the same process) or against
// scripted TCP peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>

#include "agent_run.h"
#include "scripted_tcp_peer.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace monitor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::CountOf;
using testing::ExpectWithinBounds;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessResult;
using testing::PumpFor;
using testing::RunProcess;
using testing::ScriptedTcpPeer;
using testing::StopAgent;
using testing::Subprocess;
using testing::TempDir;

constexpr char kReport[] = "\"AddBasisCurrentMonitor\"";
constexpr char kUnavailable[] = "rpc error: code = Unavailable desc = ";

// The long outage lasts this many seconds; MONITOR_LONG_OUTAGE_SECONDS=120
// runs the full two minutes. Past a few seconds the reconnect back-off is at
// its cap, so a longer outage takes the same path.
int LongOutageSeconds() {
  const char* value = std::getenv("MONITOR_LONG_OUTAGE_SECONDS");
  return value != nullptr ? std::atoi(value) : 20;
}

class AgentLinkFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessResult certs =
        RunProcess({"/bin/bash", GEN_DEV_CERTS_PATH, dir_.Sub("certs")});
    ASSERT_EQ(certs.exit_code, 0) << certs.err;
  }

  // Starts monitor-sink on `port` (0: any) and returns it once it listens.
  std::unique_ptr<Subprocess> StartSink(int port) {
    auto sink = std::make_unique<Subprocess>(std::vector<std::string>{
        MONITOR_SINK_PATH, "--listen", "127.0.0.1:" + std::to_string(port),
        "--ca", dir_.Sub("certs/ca.pem"), "--cert",
        dir_.Sub("certs/server.pem"), "--key",
        dir_.Sub("certs/server-key.pem")});
    EXPECT_TRUE(sink->WaitForErrorOutput(")\n", seconds(20))) << sink->err();
    std::smatch found;
    if (std::regex_search(sink->err(), found, std::regex("port (\\d+)"))) {
      sink_port_ = std::stoi(found[1].str());
    }
    return sink;
  }

  // The agent pushing to `port`, its basic sampler firing every second.
  std::unique_ptr<Subprocess> StartAgent(int port) {
    dir_.Write("config.yaml",
               "monitor:\n"
               "  sys-no: faults-1\n"
               "  os-check-enabled: yes\n"
               "  push:\n"
               "    enabled: true\n"
               "    type: server\n"
               "    server-addr: 127.0.0.1:" +
                   std::to_string(port) +
                   "\n"
                   "  task:\n"
                   "    basic-cron: '* * * * * *'\n");
    return testing::StartAgent(dir_.path());
  }

  // After an outage, the sink is started again on its port: the first
  // report must reach it within 5 s of it listening.
  void ExpectReportsResumeWithin5s(Subprocess& agent) {
    auto sink = StartSink(sink_port_);
    const auto listening = steady_clock::now();
    bool resumed = false;
    while (!resumed && steady_clock::now() - listening < seconds(5)) {
      resumed = sink->WaitForOutput(kReport, milliseconds(20));
      agent.WaitForOutput("\x01", milliseconds(1));
    }
    const auto waited = std::chrono::duration_cast<milliseconds>(
        steady_clock::now() - listening);
    EXPECT_TRUE(resumed) << "no report " << waited.count()
                         << " ms after the server was back";
    std::cout << "first report " << waited.count()
              << " ms after the server was back\n";
    sink->Signal(SIGTERM);
    sink->Finish(seconds(20));
  }

  TempDir dir_;
  int sink_port_ = 0;
};

TEST_F(AgentLinkFaultsTest, ReportsResumeWithin5sAfterOutagesShortAndLong) {
  auto sink = StartSink(0);
  auto agent = StartAgent(sink_port_);
  ASSERT_TRUE(sink->WaitForOutput(kReport, seconds(30))) << agent->out();
  // On a healthy link the reconnect driver sleeps: not one wake-up while
  // reports go out every second.
  PumpFor({agent.get(), sink.get()}, seconds(1));
  const long switches =
      testing::ThreadContextSwitches(agent->pid(), "link-reconnect");
  ASSERT_GE(switches, 0) << "no link-reconnect thread";
  PumpFor({agent.get(), sink.get()}, seconds(5));
  EXPECT_EQ(testing::ThreadContextSwitches(agent->pid(), "link-reconnect"),
            switches);
  for (int outage : {6, LongOutageSeconds()}) {
    SCOPED_TRACE("outage of " + std::to_string(outage) + " s");
    sink->Signal(SIGTERM);
    sink->Finish(seconds(20));
    const size_t from = agent->out().size();
    PumpFor({agent.get()}, seconds(outage));
    // Each firing failed at once, not at the call deadline: about one
    // error a second, none of them a deadline.
    const std::string during = agent->out().substr(from);
    EXPECT_GE(CountOf(during, kUnavailable), static_cast<size_t>(outage / 2))
        << during;
    EXPECT_THAT(during, Not(HasSubstr("DeadlineExceeded")));
    ExpectWithinBounds(*agent);
    ExpectReportsResumeWithin5s(*agent);
    sink = StartSink(sink_port_);  // for the next round
  }
  StopAgent(*agent);
}

TEST_F(AgentLinkFaultsTest, AServerDownAtStartIsReachedWithin5sOnceUp) {
  { auto probe = StartSink(0); }  // a port that is free, then closed
  auto agent = StartAgent(sink_port_);
  PumpFor({agent.get()}, seconds(6));
  EXPECT_THAT(agent->out(), HasSubstr(kUnavailable));
  ExpectWithinBounds(*agent);
  ExpectReportsResumeWithin5s(*agent);
  StopAgent(*agent);
}

// A server that accepts connections and never says a word (the handshake
// never ends), and one that resets every connection: each firing fails, by
// its deadline or at once, and the agent holds steady.
TEST_F(AgentLinkFaultsTest, SilentAndResettingServersFailCallsAndNothingPiles) {
  struct Case {
    ScriptedTcpPeer::Mode mode;
    const char* log;
  } cases[] = {
      {ScriptedTcpPeer::Mode::kSilent,
       "rpc error: code = DeadlineExceeded desc = "},
      {ScriptedTcpPeer::Mode::kReset, kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    ScriptedTcpPeer peer(c.mode);
    auto agent = StartAgent(peer.port());
    // Past two call deadlines and gRPC's 20 s connect limit.
    PumpFor({agent.get()}, seconds(25));
    EXPECT_GT(peer.accepted(), 0);
    EXPECT_THAT(agent->out(), HasSubstr(c.log));
    EXPECT_THAT(agent->out(), HasSubstr("\tERROR\tmetrics/"));
    ExpectWithinBounds(*agent);
    StopAgent(*agent);
  }
}

}  // namespace
}  // namespace monitor
