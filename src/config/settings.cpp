#include "config/settings.h"

#include <utility>

#include "base/base_dir.h"
#include "platform/fs.h"

namespace monitor {
namespace {

constexpr double kDefaultReAlarmSeconds = 600;
constexpr int64_t kDefaultCertAlarmDays = 7;

std::string OrDefault(const std::string& configured, const char* fallback) {
  return configured.empty() ? std::string(fallback) : configured;
}

std::string ResolvePath(const std::string& configured, const char* fallback,
                        const std::string& base_dir) {
  const std::string path = OrDefault(configured, fallback);
  if (platform::FsPath(path).is_absolute()) return path;
  return JoinPath(base_dir, path);
}

}  // namespace

Settings ResolveSettings(Config config, std::string base_dir) {
  Settings s;
  const MonitorConfig& m = config.Monitor;
  // Written so that NaN also falls back to the default.
  s.re_alarm_interval = absl::Seconds(
      m.Push.Interval >= 1 ? m.Push.Interval : kDefaultReAlarmSeconds);
  s.cert_warning_period =
      absl::Hours(24) *
      (m.Push.CertAlarmDay > 0 ? m.Push.CertAlarmDay : kDefaultCertAlarmDays);
  const MonitorPushTlsConfig& tls = m.Push.Tls;
  s.link_files = ServerLinkFiles{
      .ca_file = ResolvePath(tls.CaFile, "certs/ca.pem", base_dir),
      .cert_file = ResolvePath(tls.CertFile, "certs/client.pem", base_dir),
      .key_file = ResolvePath(tls.KeyFile, "certs/client-key.pem", base_dir),
  };
  if (!m.Push.Enabled) {
    s.notice_route_off = "push.enabled is false";
  } else if (m.Push.Type == "email") {
    s.notice_route = NoticeRoute::kMail;
  } else if (m.Push.Type == "server") {
    s.notice_route = NoticeRoute::kServer;
  } else {
    s.notice_route_off = "push type \"" + m.Push.Type + "\" sends nothing";
  }
  if (s.notice_route != NoticeRoute::kNone) s.notice_route_off.clear();
  s.wants_server_link =
      s.notice_route == NoticeRoute::kServer && !m.Push.ServerAddr.empty();
  s.wants_metrics = s.wants_server_link && m.OsCheckEnabled;
  s.config = std::move(config);
  s.base_dir = std::move(base_dir);
  return s;
}

}  // namespace monitor
