// The agent log entries that a piece of code writes, read back from standard
// output, where the logger writes every entry.
#ifndef MONITOR_TESTS_SUPPORT_LOG_CAPTURE_H_
#define MONITOR_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_split.h"

namespace monitor::testing {

// One entry: its level ("INFO", "WARN", "ERROR") and its message.
using LogEntry = std::pair<std::string, std::string>;

// The (level, message) of each log line written to standard output while
// `run` runs. Lines are time, level, caller and message, separated by tabs;
// any other line fails the test.
template <typename Run>
std::vector<LogEntry> LoggedBy(Run run) {
  ::testing::internal::CaptureStdout();
  run();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<LogEntry> entries;
  for (absl::string_view line : absl::StrSplit(out, '\n', absl::SkipEmpty())) {
    std::vector<std::string> fields =
        absl::StrSplit(line, absl::MaxSplits('\t', 3));
    EXPECT_EQ(fields.size(), 4u) << line;
    if (fields.size() == 4) entries.emplace_back(fields[1], fields[3]);
  }
  return entries;
}

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_LOG_CAPTURE_H_
