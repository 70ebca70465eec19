#include "agent/startup.h"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/agent.h"
#include "config/config.h"
#include "config/settings.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/host.h"

namespace monitor {
namespace {

// The configuration record, or the end of the process: a file that cannot be
// read or decoded is written as one line to standard output, and the process
// ends at once with status 1. Other threads may exist already, so no static
// destructors are run.
Config ReadConfigOrEnd(const std::string& base_dir) {
  absl::StatusOr<Config> config = ReadConfig(base_dir);
  if (!config.ok()) {
    platform::WriteAll(1, std::string(config.status().message()) + "\n",
                       "stdout")
        .IgnoreError();
    std::_Exit(1);
  }
  return *std::move(config);
}

[[noreturn]] void BlockForever() {
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mu);
  for (;;) never.wait(lock);
}

}  // namespace

void DoMain(const std::string& base_dir) {
  // The host reader first: the first CPU sample measures from the agent's
  // start, and on Windows the load estimate starts sampling now.
  AgentParts parts;
  parts.host = host::NewSystemHostReader();
  // A closed standard output must give a write error, not end the agent.
  platform::IgnoreBrokenPipes();
  log::Setup(base_dir);
  std::unique_ptr<Agent> agent;
  try {
    Settings settings = ResolveSettings(ReadConfigOrEnd(base_dir), base_dir);
    if (settings.monitor().Checks.empty()) {
      MC_LOG_WARN("没有检测到需要检测的任务");
    }
    agent = std::make_unique<Agent>(std::move(settings), std::move(parts));
    agent->Start();
  } catch (const std::exception& e) {
    MC_LOG_ERROR(e);
    // What was started keeps running for the life of the process.
    (void)agent.release();
    return;
  } catch (...) {
    MC_LOG_ERROR("unexpected failure during start-up");
    (void)agent.release();
    return;
  }
  BlockForever();  // the agent lives as long as the process
}

}  // namespace monitor
