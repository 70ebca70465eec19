// The effective settings: every default, the link's files, and when the link
// and the metric jobs are wanted; and where the base directory is.
#include "config/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "base/base_dir.h"
#include "temp_dir.h"

namespace monitor {
namespace {

TEST(SettingsTest, ReAlarmIntervalFallsBackBelowOneSecond) {
  struct Case {
    double configured;
    double want;
  } cases[] = {
      {0, 600},     {0.5, 600},
      {-5, 600},    {0.999, 600},
      {1, 1},       {90.5, 90.5},
      {3600, 3600}, {std::numeric_limits<double>::quiet_NaN(), 600},
  };
  for (const Case& c : cases) {
    Config config;
    config.Monitor.Push.Interval = c.configured;
    EXPECT_EQ(ResolveSettings(config, "").re_alarm_interval,
              absl::Seconds(c.want))
        << c.configured;
  }
}

TEST(SettingsTest, CertificateWarningPeriodFallsBackToAWeek) {
  struct Case {
    int64_t days;
    int64_t want;
  } cases[] = {{0, 7}, {-3, 7}, {1, 1}, {30, 30}};
  for (const Case& c : cases) {
    Config config;
    config.Monitor.Push.CertAlarmDay = c.days;
    EXPECT_EQ(ResolveSettings(config, "").cert_warning_period,
              absl::Hours(24 * c.want))
        << c.days;
  }
}

TEST(SettingsTest, TheLinkIsWantedOnlyForAnEnabledServerTypeWithAnAddress) {
  struct Case {
    const char* name;
    const char* type;
    const char* addr;
    bool enabled;
    bool wanted;
  } cases[] = {
      {"server", "server", "monitor.example:50051", true, true},
      {"capital S", "Server", "monitor.example:50051", true, false},
      {"trailing blank", "server ", "monitor.example:50051", true, false},
      {"leading blank", " server", "monitor.example:50051", true, false},
      {"email", "email", "monitor.example:50051", true, false},
      {"empty type", "", "monitor.example:50051", true, false},
      {"disabled", "server", "monitor.example:50051", false, false},
      {"no address", "server", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool os_check : {false, true}) {
      Config config;
      config.Monitor.Push.Type = c.type;
      config.Monitor.Push.ServerAddr = c.addr;
      config.Monitor.Push.Enabled = c.enabled;
      config.Monitor.OsCheckEnabled = os_check;
      const Settings s = ResolveSettings(config, "");
      EXPECT_EQ(s.wants_server_link, c.wanted);
      EXPECT_EQ(s.wants_metrics, c.wanted && os_check);
    }
  }
}

TEST(SettingsTest, LinkFilesTakeDefaultsAndTheBaseDirectory) {
#ifdef _WIN32
  GTEST_SKIP() << "cases written with POSIX paths";
#endif
  struct Case {
    const char* name;
    MonitorPushTlsConfig tls;
    const char* base_dir;
    ServerLinkFiles files;
  } cases[] = {
      {"defaults",
       {},
       "/opt/agent",
       {"/opt/agent/certs/ca.pem", "/opt/agent/certs/client.pem",
        "/opt/agent/certs/client-key.pem"}},
      {"relative",
       {"tls/root.pem", "./tls/me.pem", "../keys/me.key"},
       "/opt/agent/",
       {"/opt/agent/tls/root.pem", "/opt/agent/tls/me.pem",
        "/opt/keys/me.key"}},
      {"absolute",
       {"/etc/pki/ca.pem", "/etc/pki/me.pem", "/etc/pki/me.key"},
       "/opt/agent",
       {"/etc/pki/ca.pem", "/etc/pki/me.pem", "/etc/pki/me.key"}},
      {"one set",
       {"", "", "/secure/me.key"},
       "/opt/agent",
       {"/opt/agent/certs/ca.pem", "/opt/agent/certs/client.pem",
        "/secure/me.key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.Monitor.Push.Tls = c.tls;
    const Settings s = ResolveSettings(config, c.base_dir);
    EXPECT_EQ(s.link_files.ca_file, c.files.ca_file);
    EXPECT_EQ(s.link_files.cert_file, c.files.cert_file);
    EXPECT_EQ(s.link_files.key_file, c.files.key_file);
    EXPECT_EQ(s.base_dir, c.base_dir);
  }
}

// Sets the base directory's variable while it lives, and restores it.
class BaseDirVariable {
 public:
  explicit BaseDirVariable(const char* value) {
    if (const char* old = std::getenv(kBaseDirVariable)) saved_ = old;
    if (value != nullptr) {
      setenv(kBaseDirVariable, value, 1);
    } else {
      unsetenv(kBaseDirVariable);
    }
  }
  ~BaseDirVariable() {
    if (saved_) {
      setenv(kBaseDirVariable, saved_->c_str(), 1);
    } else {
      unsetenv(kBaseDirVariable);
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(BaseDirTest, TheVariableWhenSetAndNotEmptyElseTheWorkingDirectory) {
  EXPECT_STREQ(kBaseDirVariable, "TOLMIR_MONITOR_CLIENT_PATH");
  const std::string cwd = std::filesystem::current_path().string();
  {
    BaseDirVariable set("relative/dir");  // used as written
    EXPECT_EQ(ResolveBaseDir().value_or("(failed)"), "relative/dir");
  }
  {
    BaseDirVariable empty("");
    EXPECT_EQ(ResolveBaseDir().value_or("(failed)"), cwd);
  }
  {
    BaseDirVariable unset(nullptr);
    EXPECT_EQ(ResolveBaseDir().value_or("(failed)"), cwd);
  }
}

}  // namespace
}  // namespace monitor
