#include "log/log.h"

#include "absl/time/clock.h"
#include "core/base_dir.h"
#include "log/format.h"
#include "log/logger.h"
#include "platform/fs.h"

namespace monitor::log {
namespace {

// Built on first use and never destroyed, so that threads still logging
// while the process exits never meet a destroyed logger.
Logger& AgentLogger() {
  static Logger* const logger = new Logger(LoggerOptions{});
  return *logger;
}

}  // namespace

void Setup(const std::string& base_dir) {
  // A closed standard output must give a write error, not end the agent.
  platform::IgnoreBrokenPipes();
  RotatingFileOptions file;
  file.dir = JoinPath(base_dir, "logs");
  AgentLogger().AttachFile(std::move(file));
}

void Write(Level level, const char* file, int line, std::string_view message) {
  AgentLogger().Log(level, file, line, message);
}

void ConsoleLineText(std::string_view joined) {
  const std::string text =
      FormatConsoleLine(absl::Now(), absl::LocalTimeZone(), joined);
  platform::WriteAll(2, text, "stderr").IgnoreError();
}

}  // namespace monitor::log
