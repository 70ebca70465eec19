// The review of config.yaml: loading as the agent does, keys the agent
// ignores, the effective settings, settings that cannot work together, and
// the seven schedules.
#ifndef MONITOR_TOOLS_DOCTOR_CONFIG_REVIEW_H_
#define MONITOR_TOOLS_DOCTOR_CONFIG_REVIEW_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "report.h"

namespace monitor::doctor {

// Loads <base_dir>/config.yaml with the agent's loader. A file the agent
// would refuse is one error with the agent's own message, and nullopt.
std::optional<Config> LoadConfig(const std::string& base_dir, Report& report);

// A key of the YAML text that the loader does not read.
struct UnknownKey {
  size_t line = 0;         // 1-based
  std::string path;        // dotted, list entries as "[]"
  std::string key;         // the key as written
  std::string suggestion;  // the nearest key the loader reads at that place
};

// The keys of the first document of `yaml` that the loader ignores, in
// document order. Keys under an unknown key are not listed on their own.
// Empty for a text that does not parse (the loader reports that).
std::vector<UnknownKey> FindUnknownKeys(std::string_view yaml);

// The number of single-byte insertions, deletions and substitutions that
// turn `a` into `b`.
size_t EditDistance(std::string_view a, std::string_view b);

// Reports unknown keys, the settings table, conflicts and schedules.
void ReviewConfig(const std::string& base_dir, const Config& config,
                  Report& report);

}  // namespace monitor::doctor

#endif  // MONITOR_TOOLS_DOCTOR_CONFIG_REVIEW_H_
