#include "checks/check_cert.h"

#include <exception>
#include <utility>

#include "log/log.h"
#include "notify/dispatch.h"

namespace monitor {

PassBatch RunCheckCertPass(const Config& config, const CertCheck& check,
                           WallNow wall_now) {
  PassBatch batch = StartPassBatch(config.Monitor, std::move(wall_now));
  for (const MonitorChecksConfig& entry : config.Monitor.Checks) {
    if (entry.Type != "cert") continue;
    MC_LOG_INFO("开始验证[" + entry.Name + "]：" + entry.Uri);
    const CertExpiryResult result = check(entry.Uri);
    if (!result.error.ok()) {
      const std::string text(result.error.message());
      MC_LOG_ERROR("验证失败[" + entry.Name + "]：" + text);
      AddCertAlarmNotice(batch, entry, result.expire_time, text);
    }
    MC_LOG_INFO("验证结束[" + entry.Name + "]：" + entry.Uri);
  }
  return batch;
}

void checkCert() {
  try {
    const Config& config = GetConfig();
    const absl::Duration warning = CertWarningPeriod(config.Monitor.Push);
    const PassBatch batch =
        RunCheckCertPass(config, [warning](const std::string& uri) {
          return CheckCertExpiry(uri, warning);
        });
    DispatchCertBatch(batch);
  } catch (const std::exception& e) {
    // A pass runs on a task of its own; nothing may escape it.
    MC_LOG_ERROR(e);
  }
}

}  // namespace monitor
