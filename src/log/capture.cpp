/*
 * Gathers logger output in memory: the logger hands lines to Entry and ConsoleLine, and the
 * readers return copies made under the same mutex, so a result does not change while logging goes
 * on.
 */
#include "log/capture.h"

#include "log/format.h"

namespace monitor::log {

// The members are already built when the body runs, so a line arriving at once finds them ready.
LogCapture::LogCapture() { AddSink(this); }

LogCapture::~LogCapture() { RemoveSink(this); }

std::vector<LogCapture::Record> LogCapture::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text;
  for (const Record& entry : entries_) text += entry.line;
  return text;
}

std::string LogCapture::console_text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return console_;
}

void LogCapture::Entry(Level level, std::string_view message,
                       std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back({std::string(LevelText(level)), std::string(message),
                      std::string(line)});
}

void LogCapture::ConsoleLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  console_.append(line);
}

}  // namespace monitor::log
