#include "agent/startup.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "checks/check_cert.h"
#include "checks/check_http.h"
#include "core/base_dir.h"
#include "core/config.h"
#include "core/scheduler.h"
#include "link/channel.h"
#include "log/log.h"
#include "metrics/schedule.h"
#include "platform/host.h"

namespace monitor {
namespace {

std::string OrDefault(const std::string& expression, const char* fallback) {
  return expression.empty() ? fallback : expression;
}

// Schedules a check pass and runs it once at once, each run on a thread of
// its own. A rejected expression leaves only the run at start.
void ScheduleCheck(const std::string& expression, void (*pass)()) {
  StartScheduler(expression, pass).IgnoreError();
  std::thread(pass).detach();
}

[[noreturn]] void BlockForever() {
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mu);
  for (;;) never.wait(lock);
}

}  // namespace

void DoMain() {
  // The host reader first: the first CPU sample measures from the agent's
  // start, and on Windows the load estimate starts sampling now.
  host::SystemHost();
  log::Setup(BaseDir());
  try {
    ReadConfig();
    const MonitorConfig& monitor = GetConfig().Monitor;
    if (!monitor.Checks.empty()) {
      ScheduleCheck(
          OrDefault(monitor.Task.CheckHttpCron, kDefaultCheckHttpCron),
          CheckHttp);
      ScheduleCheck(
          OrDefault(monitor.Task.CheckCertCron, kDefaultCheckCertCron),
          checkCert);
    } else {
      MC_LOG_WARN("没有检测到需要检测的任务");
    }
    if (link::OpenServerLink(GetConfig()) && monitor.OsCheckEnabled) {
      DoSystemInfo();
    }
  } catch (const std::exception& e) {
    MC_LOG_ERROR(e);
    return;
  } catch (...) {
    MC_LOG_ERROR("unexpected failure during start-up");
    return;
  }
  BlockForever();
}

}  // namespace monitor
