#include "checks/check_http.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "checks/http_probe.h"
#include "core/concurrent_map.h"
#include "log/log.h"
#include "notify/dispatch.h"

namespace monitor {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr double kDefaultReAlarmSeconds = 600;
constexpr const char* kRestoreMarker = "1";

// The process's tables outlive every pass: they are never destroyed, so a
// pass still running while the process exits never touches a dead table.
HttpAlarmTables& processTables() {
  static auto* tables = new HttpAlarmTables;
  return *tables;
}

}  // namespace

bool IsHttpCheck(const MonitorChecksConfig& check) {
  return check.Type.empty() || check.Type == "http";
}

// An empty expected response accepts any body of a 200 answer.
std::optional<std::string> HttpFailureReason(
    const MonitorChecksConfig& check, const absl::StatusOr<std::string>& body) {
  if (!body.ok()) return std::string(body.status().message());
  if (!check.Response.empty() && *body != check.Response) return *body;
  return std::nullopt;
}

std::chrono::duration<double> ReAlarmInterval(const MonitorPushConfig& push) {
  // Written so that NaN also falls back to the default.
  if (push.Interval >= 1) return std::chrono::duration<double>(push.Interval);
  return std::chrono::duration<double>(kDefaultReAlarmSeconds);
}

PassBatch RunCheckHttpPass(const Config& config, const HttpProbe& probe,
                           const SteadyNow& now, WallNow wall_now) {
  return RunCheckHttpPass(config, probe, now, std::move(wall_now),
                          processTables());
}

PassBatch RunCheckHttpPass(const Config& config, const HttpProbe& probe,
                           const SteadyNow& now, WallNow wall_now,
                           HttpAlarmTables& tables) {
  auto& alarmRaisedAt = tables.alarmRaisedAt;
  auto& restorePending = tables.restorePending;
  const MonitorPushConfig& push = config.Monitor.Push;
  const std::chrono::duration<double> interval = ReAlarmInterval(push);
  PassBatch batch = StartPassBatch(config.Monitor, std::move(wall_now));

  for (const MonitorChecksConfig& check : config.Monitor.Checks) {
    if (!IsHttpCheck(check)) continue;

    // An alarm older than the interval lapses: the next failure alarms
    // again. Checked and removed in one step, so an alarm that an
    // overlapping pass has just raised is never taken for the old one.
    const SteadyTime turn_start = now();
    alarmRaisedAt.EraseIf(check.No, [&](const SteadyTime& raised) {
      return turn_start - raised > interval;
    });

    MC_LOG_INFO("开始请求[" + check.Name + "]：" + check.Uri);
    const absl::StatusOr<std::string> body = probe(check.Uri);

    if (std::optional<std::string> reason = HttpFailureReason(check, body)) {
      MC_LOG_ERROR("验证失败[" + check.Name + "]：" + *reason);
      if (alarmRaisedAt.InsertIfAbsent(check.No, now())) {
        restorePending.Store(check.No, kRestoreMarker);
        AddAlarmNotice(batch, check);
      }
      continue;
    }

    alarmRaisedAt.Erase(check.No);
    if (restorePending.Remove(check.No).has_value()) {
      AddRestoreNotice(batch, check);
    }
    MC_LOG_INFO("验证成功[" + check.Name + "]：" + *body);
  }
  return batch;
}

void CheckHttp() {
  try {
    const PassBatch batch =
        RunCheckHttpPass(GetConfig(), &Get, &std::chrono::steady_clock::now);
    DispatchHttpBatch(batch);
  } catch (const std::exception& e) {
    // A pass runs on a task of its own; nothing may escape it.
    MC_LOG_ERROR(e);
  }
}

std::optional<std::chrono::steady_clock::time_point> AlarmRaisedAtForTesting(
    const std::string& no) {
  return processTables().alarmRaisedAt.Load(no);
}

bool RestorePendingForTesting(const std::string& no) {
  return processTables().restorePending.Contains(no);
}

void ResetHttpAlarmStateForTesting() {
  processTables().alarmRaisedAt.Clear();
  processTables().restorePending.Clear();
}

}  // namespace monitor
