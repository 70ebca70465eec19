// The review of config.yaml: loading as the agent does, keys the agent
// ignores, the effective settings, settings that cannot work together, and
// the seven schedules.
#ifndef MONITOR_TOOLS_DOCTOR_CONFIG_REVIEW_H_
#define MONITOR_TOOLS_DOCTOR_CONFIG_REVIEW_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/settings.h"
#include "report.h"

namespace monitor::doctor {

// Loads <base_dir>/config.yaml with the agent's loader, noting the keys it
// ignores in `ignored`. A file the agent would refuse is one error with the
// agent's own message, and nullopt.
std::optional<Config> LoadConfig(const std::string& base_dir, Report& report,
                                 std::vector<IgnoredKey>& ignored);

// The key the loader reads in `record` that `key` is most likely a misspelling
// of, or empty when none is close: the nearest by edit distance (letter case
// aside, a swap of two neighbours counting once), and only within a third of
// its length (at least one edit).
std::string NearestKey(std::string_view record, std::string_view key);

// Reports ignored keys, the settings table, conflicts and schedules.
void ReviewConfig(const Settings& settings,
                  const std::vector<IgnoredKey>& ignored, Report& report);

}  // namespace monitor::doctor

#endif  // MONITOR_TOOLS_DOCTOR_CONFIG_REVIEW_H_
