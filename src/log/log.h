// The agent logger: one process-wide, levelled logger. Every entry becomes one
// tab-separated line (time, level, caller, message) written to logs/app.log
// under the base directory and to standard output.
//
// Use the macros, which record the caller's file and line:
//   MC_LOG_INFO("开始请求[" + name + "]：" + uri);
//   MC_LOG_ERROR(status);           // an absl::Status logs its message
// Safe for concurrent use; lines never interleave.
#ifndef MONITOR_LOG_LOG_H_
#define MONITOR_LOG_LOG_H_

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "fmt/format.h"

namespace monitor::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// Adds the log file <base_dir>/logs/app.log to the process-wide logger.
// Opens no file and cannot fail; only the first call has an effect. Call it
// first thing in start-up: entries made before it go to standard output only.
void Setup(const std::string& base_dir);

// Writes one entry at `level`: to the log file (once set up), then to
// standard output, each as one whole line. A failed output is reported on
// standard error and never keeps the line from the other. `file` and `line`
// name the logging statement. Thread-safe.
void Write(Level level, const char* file, int line, std::string_view message);

// The message text of a logged value: a text unchanged, an error value's
// message, an exception's what(), anything else in its default text form.
inline std::string_view ToText(std::string_view text) { return text; }
inline std::string_view ToText(const std::string& text) { return text; }
inline std::string_view ToText(const char* text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}
inline std::string ToText(const absl::Status& status) {
  return std::string(status.message());
}
inline std::string_view ToText(const std::exception& e) { return e.what(); }
template <typename T>
requires(!std::is_convertible_v<const T&, std::string_view> &&
         !std::is_base_of_v<std::exception, T>) std::string
    ToText(const T& value) {
  return fmt::format("{}", value);
}

// A receiver of what the agent logger writes, besides its outputs: every
// entry as the line its outputs get, and every console line. Tests install
// one (log/capture.h) to read what a piece of code logged.
class LogSink {
 public:
  virtual ~LogSink() = default;

  // One entry: its level, its message and its whole line, "\n" included.
  // Called on the logging thread, after the outputs, one call at a time.
  virtual void Entry(Level level, std::string_view message,
                     std::string_view line) = 0;

  // One console line, "\n" included.
  virtual void ConsoleLine(std::string_view line) = 0;
};

// Hands everything the agent logger writes to `sink` as well, until
// RemoveSink(sink) returns. Thread-safe.
void AddSink(LogSink* sink);
void RemoveSink(LogSink* sink);

// Writes one console line to standard error: "2024/07/28 09:30:00 " and the
// values joined by single blanks. Not part of the log; used by mail delivery.
void ConsoleLineText(std::string_view joined);
template <typename... Args>
void ConsoleLine(const Args&... values) {
  std::string joined;
  ((joined += (joined.empty() ? "" : " "), joined += ToText(values)), ...);
  ConsoleLineText(joined);
}

}  // namespace monitor::log

#define MC_LOG_AT(level, value)                      \
  ::monitor::log::Write((level), __FILE__, __LINE__, \
                        ::monitor::log::ToText(value))
#define MC_LOG_INFO(value) MC_LOG_AT(::monitor::log::Level::kInfo, value)
#define MC_LOG_WARN(value) MC_LOG_AT(::monitor::log::Level::kWarn, value)
#define MC_LOG_ERROR(value) MC_LOG_AT(::monitor::log::Level::kError, value)

#endif  // MONITOR_LOG_LOG_H_
