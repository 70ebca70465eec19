#include "agent/startup.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/agent.h"
#include "config/config.h"
#include "config/settings.h"
#include "log/log.h"
#include "platform/host.h"

namespace monitor {
namespace {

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
  log::Setup(base_dir);
  std::unique_ptr<Agent> agent;
  try {
    Settings settings = ResolveSettings(ReadConfig(base_dir), base_dir);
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
