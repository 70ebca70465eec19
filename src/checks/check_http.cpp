#include "checks/check_http.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "log/log.h"

namespace monitor {
namespace {

constexpr const char* kRestoreMarker = "1";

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

HttpPassResult RunCheckHttpPass(const Settings& settings,
                                const HttpProbe& probe, Clock& clock,
                                HttpAlarmTables& tables) {
  auto& alarmRaisedAt = tables.alarmRaisedAt;
  auto& restorePending = tables.restorePending;
  const absl::Duration interval = settings.re_alarm_interval;
  HttpPassResult result;
  PassBatch& batch = result.batch;
  batch = StartPassBatch(settings, clock);

  for (const MonitorChecksConfig& check : settings.monitor().Checks) {
    if (!IsHttpCheck(check)) continue;

    // An alarm older than the interval lapses: the next failure alarms
    // again. Checked and removed in one step, so an alarm that an
    // overlapping pass has just raised is never taken for the old one.
    const SteadyTime turn_start = clock.SteadyNow();
    alarmRaisedAt.EraseIf(check.No, [&](const SteadyTime& raised) {
      return absl::FromChrono(turn_start - raised) > interval;
    });

    MC_LOG_INFO("开始请求[" + check.Name + "]：" + check.Uri);
    const absl::StatusOr<std::string> body = probe(check.Uri);
    const HttpCheckOutcome& outcome = result.outcomes.emplace_back(
        HttpCheckOutcome{check, HttpFailureReason(check, body)});

    if (outcome.failure) {
      MC_LOG_ERROR("验证失败[" + check.Name + "]：" + *outcome.failure);
      if (alarmRaisedAt.InsertIfAbsent(check.No, clock.SteadyNow())) {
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
  return result;
}

void CheckHttp(const HttpCheckContext& context) {
  try {
    const HttpPassResult result = RunCheckHttpPass(
        context.settings, context.probe, context.clock, context.tables);
    if (context.dry_run) {
      context.dry_run(result);
      return;
    }
    DispatchBatch(result.batch, PassKind::kHttp, context.delivery);
  } catch (const std::exception& e) {
    // A pass runs on a thread of its own; nothing may escape it.
    MC_LOG_ERROR(e);
  }
}

}  // namespace monitor
