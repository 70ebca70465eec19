// The logger's spdlog parts: the line formatter (custom flags for time,
// level and caller), the two sinks and the logger that reports write errors.
// Private to the logger.
#ifndef MONITOR_LOG_SPDLOG_PARTS_H_
#define MONITOR_LOG_SPDLOG_PARTS_H_

#include <memory>
#include <mutex>
#include <string>

#include "absl/time/time.h"
#include "log/log.h"
#include "log/rotating_file.h"
#include "spdlog/logger.h"
#include "spdlog/pattern_formatter.h"
#include "spdlog/sinks/base_sink.h"

namespace monitor::log {

spdlog::level::level_enum ToSpdlogLevel(Level level);

// time TAB level TAB caller TAB message "\n", with entry times in `zone`.
std::unique_ptr<spdlog::formatter> MakeLineFormatter(absl::TimeZone zone);

// Writes each formatted line to a RotatingFile. A failed write throws
// spdlog::spdlog_ex with the error text (caught by ReportingLogger).
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FileSink(Clock& clock, RotatingFileOptions options, absl::TimeZone zone);

  RotatingFile& file() { return file_; }

 private:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

  RotatingFile file_;
};

// Writes each formatted line to a file descriptor (standard output) in one
// write(2). A failed write throws spdlog::spdlog_ex "write <name>: <reason>".
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FdSink(int fd, std::string name, absl::TimeZone zone);

 private:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

  const int fd_;
  const std::string name_;
};

// Hands every entry to each sink in order, whatever the earlier ones did,
// and reports the failures of one entry as one line on `stderr_fd`: the
// entry's time, " write error: " and the error texts joined by "; ".
class ReportingLogger final : public spdlog::logger {
 public:
  ReportingLogger(spdlog::sinks_init_list sinks, int stderr_fd,
                  absl::TimeZone zone);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  const int stderr_fd_;
  const absl::TimeZone zone_;
};

}  // namespace monitor::log

#endif  // MONITOR_LOG_SPDLOG_PARTS_H_
