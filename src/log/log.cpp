/*
 * Routes log entries through one shared logger and then to any installed sinks. Console lines
 * borrow only the logger's clock: they go straight to descriptor 2, then to the same sinks. The
 * sink list and its flag change together under one mutex.
 */
#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "absl/time/clock.h"
#include "base/base_dir.h"
#include "log/format.h"
#include "log/logger.h"
#include "platform/fs.h"

namespace monitor::log {
namespace {

// Built on first use and never destroyed, so that threads still logging
// while the process exits never meet a destroyed logger.
Logger& AgentLogger() {
  static Logger* const logger = new Logger(SystemClock(), LoggerOptions{});
  return *logger;
}

// The installed sinks. Never destroyed, like the logger.
struct Sinks {
  std::atomic<bool> any{false};  // lets the common case skip the lock
  std::mutex mu;
  std::vector<LogSink*> list;  // guarded by mu
};

Sinks& InstalledSinks() {
  static Sinks* const sinks = new Sinks;
  return *sinks;
}

// Runs `call` with mu held, so a sink must not log, add or remove sinks from its callback: mu is
// not recursive.
template <typename Call>
void ToSinks(Call call) {
  Sinks& sinks = InstalledSinks();
  if (!sinks.any.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(sinks.mu);
  for (LogSink* sink : sinks.list) call(*sink);
}

}  // namespace

void AddSink(LogSink* sink) {
  Sinks& sinks = InstalledSinks();
  std::lock_guard<std::mutex> lock(sinks.mu);
  sinks.list.push_back(sink);
  sinks.any.store(true, std::memory_order_release);
}

// Waits for a sink call in progress, so the sink can be destroyed once this returns. Drops every
// copy of a sink added twice.
void RemoveSink(LogSink* sink) {
  Sinks& sinks = InstalledSinks();
  std::lock_guard<std::mutex> lock(sinks.mu);
  sinks.list.erase(std::remove(sinks.list.begin(), sinks.list.end(), sink),
                   sinks.list.end());
  sinks.any.store(!sinks.list.empty(), std::memory_order_release);
}

void Setup(const std::string& base_dir) {
  RotatingFileOptions file;
  file.dir = JoinPath(base_dir, "logs");
  AgentLogger().AttachFile(std::move(file));
}

void Write(Level level, const char* file, int line, std::string_view message) {
  // Read once, so outputs and sinks show the same time.
  const absl::Time when = AgentLogger().clock().Now();
  AgentLogger().LogAt(when, level, file, line, message);
  // The line is built inside the callback, so without sinks this second formatting is skipped.
  ToSinks([&](LogSink& sink) {
    sink.Entry(
        level, message,
        FormatLine(when, absl::LocalTimeZone(), level, file, line, message));
  });
}

void ConsoleLineText(std::string_view joined) {
  const std::string text = FormatConsoleLine(AgentLogger().clock().Now(),
                                             absl::LocalTimeZone(), joined);
  // A failed write is dropped; sinks still get the line.
  platform::WriteAll(2, text, "stderr").IgnoreError();
  ToSinks([&](LogSink& sink) { sink.ConsoleLine(text); });
}

}  // namespace monitor::log
