// The agent log entries that a piece of code writes, read through a capture
// of the agent logger.
#ifndef MONITOR_TESTS_SUPPORT_LOG_CAPTURE_H_
#define MONITOR_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <string>
#include <utility>
#include <vector>

#include "log/capture.h"

namespace monitor::testing {

// One entry: its level ("INFO", "WARN", "ERROR") and its message.
using LogEntry = std::pair<std::string, std::string>;

// The (level, message) of each entry the agent logger writes while `run`
// runs, from any thread.
template <typename Run>
std::vector<LogEntry> LoggedBy(Run run) {
  log::LogCapture capture;
  run();
  std::vector<LogEntry> entries;
  for (const log::LogCapture::Record& r : capture.entries()) {
    entries.emplace_back(r.level, r.message);
  }
  return entries;
}

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_LOG_CAPTURE_H_
