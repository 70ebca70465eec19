// Check entries (monitor.checks) for tests: most tests care about a name and
// one or two fields, and the rest follows from the name.
#ifndef MONITOR_TESTS_SUPPORT_CHECK_ENTRY_H_
#define MONITOR_TESTS_SUPPORT_CHECK_ENTRY_H_

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace monitor::testing {

// The fields a test sets, in the order of MonitorChecksConfig (designated
// initializers must keep it). Each has an initializer so that leaving one out
// draws no -Wmissing-field-initializers.
struct CheckFields {
  std::string type = "http";
  // Unset: "N-<name>" and "http://<name>.test/"; a given "" stays empty.
  std::optional<std::string> no = std::nullopt;
  std::optional<std::string> uri = std::nullopt;
  std::string response = "";
};

// A check named `name` with `fields`.
inline MonitorChecksConfig Check(const std::string& name,
                                 const CheckFields& fields = {}) {
  MonitorChecksConfig c;
  c.Name = name;
  c.Type = fields.type;
  c.No = fields.no.value_or("N-" + name);
  c.Uri = fields.uri.value_or("http://" + name + ".test/");
  c.Response = fields.response;
  return c;
}

// The names of `checks`, in order: which checks a batch's notices are about.
inline std::vector<std::string> CheckNames(
    const std::vector<MonitorChecksConfig>& checks) {
  std::vector<std::string> names;
  for (const MonitorChecksConfig& c : checks) names.push_back(c.Name);
  return names;
}

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_CHECK_ENTRY_H_
