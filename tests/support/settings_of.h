// The effective settings of a monitor section alone, for tests that build
// batches or passes from a few fields.
#ifndef MONITOR_TESTS_SUPPORT_SETTINGS_OF_H_
#define MONITOR_TESTS_SUPPORT_SETTINGS_OF_H_

#include <utility>

#include "config/config.h"
#include "config/settings.h"

namespace monitor::testing {

inline Settings SettingsOf(const MonitorConfig& monitor) {
  Config config;
  config.Monitor = monitor;
  return ResolveSettings(std::move(config), "");
}

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_SETTINGS_OF_H_
