// The agent logger as an object: entries to an optional rotating file and to
// standard output, write errors to standard error. The process-wide instance
// behind log.h is one of these; tests and benchmarks build their own.
#ifndef MONITOR_LOG_LOGGER_H_
#define MONITOR_LOG_LOGGER_H_

#include <memory>
#include <string_view>

#include "absl/time/time.h"
#include "base/clock.h"
#include "log/log.h"
#include "log/rotating_file.h"

namespace monitor::log {

struct LoggerOptions {
  absl::TimeZone zone = absl::LocalTimeZone();  // of entry times
  int stdout_fd = 1;                            // gets every line
  int stderr_fd = 2;                            // gets the write-error reports
};

// Thread-safe. Before AttachFile, entries go to standard output only.
class Logger {
 public:
  // `clock` gives entry times, and the file's backup names and ages; it
  // must outlive the logger.
  Logger(Clock& clock, LoggerOptions options);
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Adds the file output; from then on each entry goes to the file first and
  // then to standard output. Opens no file. Only the first call has an
  // effect; returns whether this call attached the file.
  bool AttachFile(RotatingFileOptions options);

  Clock& clock() const { return clock_; }

  // Writes one entry made now. `file` and `line` name the logging statement;
  // `file` must stay valid during the call.
  void Log(Level level, const char* file, int line, std::string_view message);

  // Writes one entry made at time `when`.
  void LogAt(absl::Time when, Level level, const char* file, int line,
             std::string_view message);

  // The attached file, or nullptr.
  RotatingFile* file();

 private:
  struct Impl;
  Clock& clock_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace monitor::log

#endif  // MONITOR_LOG_LOGGER_H_
