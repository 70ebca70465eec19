// What the agent logger writes while a capture lives, kept for reading: the
// way tests see what a piece of code logged.
#ifndef MONITOR_LOG_CAPTURE_H_
#define MONITOR_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace monitor::log {

// Installs itself as a sink of the agent logger when made, and removes itself
// when destroyed. Collects from every thread. Thread-safe.
class LogCapture final : public LogSink {
 public:
  struct Record {
    std::string level;    // "INFO", "WARN", "ERROR"
    std::string message;  // as logged
    std::string line;     // as the outputs got it, "\n" included
  };

  LogCapture();
  ~LogCapture() override;

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The entries so far, in the order written.
  std::vector<Record> entries() const;
  // Their lines joined: what standard output got.
  std::string text() const;
  // The console lines so far, joined: what standard error got.
  std::string console_text() const;

  void Entry(Level level, std::string_view message,
             std::string_view line) override;
  void ConsoleLine(std::string_view line) override;

 private:
  mutable std::mutex mu_;
  std::vector<Record> entries_;  // guarded by mu_
  std::string console_;                // guarded by mu_
};

}  // namespace monitor::log

#endif  // MONITOR_LOG_CAPTURE_H_
