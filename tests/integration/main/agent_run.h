// Helpers for tests that run the agent's executable against faulty peers.
#ifndef MONITOR_TESTS_INTEGRATION_MAIN_AGENT_RUN_H_
#define MONITOR_TESTS_INTEGRATION_MAIN_AGENT_RUN_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base_dir.h"
#include "process_stats.h"
#include "subprocess.h"

namespace monitor::testing {

// The agent's executable in the foreground, with `base_dir` as its base
// directory.
inline std::unique_ptr<Subprocess> StartAgent(const std::string& base_dir) {
  return std::make_unique<Subprocess>(
      std::vector<std::string>{MONITOR_CLIENT_PATH},
      std::map<std::string, std::optional<std::string>>{
          {kBaseDirVariable, base_dir}});
}

// Lets `duration` pass while reading the children's output, so that no
// child blocks on a full pipe.
inline void PumpFor(std::initializer_list<Subprocess*> children,
                    std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    for (Subprocess* child : children) {
      child->WaitForOutput("\x01never printed", std::chrono::milliseconds(20));
    }
  }
}

inline size_t CountOf(const std::string& text, const std::string& what,
                      size_t from = 0) {
  size_t n = 0;
  for (size_t at = text.find(what, from); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// The agent still runs and holds no more than the stated bounds.
inline void ExpectWithinBounds(const Subprocess& agent) {
  const ProcessStats stats = ReadProcessStats(agent.pid());
  EXPECT_TRUE(stats.alive) << Describe(stats);
  EXPECT_LE(stats.threads, kAgentThreadBound) << Describe(stats);
  EXPECT_LE(stats.rss_kib, kAgentRssBoundKib) << Describe(stats);
  EXPECT_LE(stats.descriptors, kAgentDescriptorBound) << Describe(stats);
}

// Interrupts the agent and expects its normal stop.
inline ProcessResult StopAgent(Subprocess& agent) {
  agent.Signal(SIGTERM);
  ProcessResult r = agent.Finish(std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("Service stopped\n"), std::string::npos);
  return r;
}

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_INTEGRATION_MAIN_AGENT_RUN_H_
