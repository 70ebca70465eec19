// Line layout of the agent log: the pieces of one entry's text line, with no
// I/O. The spdlog formatter of the logger is built from these.
#ifndef MONITOR_LOG_FORMAT_H_
#define MONITOR_LOG_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "log/log.h"

namespace monitor::log {

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelText(Level level);

// The caller's file cut to its last two path components ("agent/startup.cpp"
// from "/src/agent/startup.cpp"); a path of fewer components is returned
// whole. Both '/' and '\\' count as separators; the result keeps the
// separator it found (use AppendCallerPath for the slash form).
std::string_view CallerPath(std::string_view file);

// Appends CallerPath(file) with every '\\' written as '/'.
void AppendCallerPath(std::string_view file, std::string* out);

// Formats entry times as 2024-07-28T09:30:00.123+0800, or with "Z" in place
// of the offset when the zone's offset at that moment is zero. Keeps the
// text of the last second so that consecutive entries only rewrite the
// milliseconds. Not thread-safe: one instance per user.
class LineTimeFormatter {
 public:
  explicit LineTimeFormatter(absl::TimeZone zone) : zone_(zone) {}

  // The returned view is valid until the next call.
  std::string_view Format(absl::Time t);

  absl::TimeZone zone() const { return zone_; }

 private:
  absl::TimeZone zone_;
  bool cached_ = false;
  int64_t cached_second_ = 0;
  size_t millis_at_ = 0;
  std::string text_;  // "YYYY-MM-DDTHH:MM:SS.mmm" + offset
};

// One whole log line: time, level, caller ("dir/file.cpp:42") and message,
// separated by tabs and ended by "\n". The message is used unchanged.
// This is the formatter the logger's outputs use.
std::string FormatLine(absl::Time t, absl::TimeZone zone, Level level,
                       std::string_view file, int line,
                       std::string_view message);

// One console line: "2024/07/28 09:30:00 " + joined + "\n", local to zone.
std::string FormatConsoleLine(absl::Time t, absl::TimeZone zone,
                              std::string_view joined);

}  // namespace monitor::log

#endif  // MONITOR_LOG_FORMAT_H_
