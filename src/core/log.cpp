// Stand-in until the rotating file logger lands: lines to standard output only.
#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace monitor::log {
namespace {
// A function-local static is built on first use, so a Write made during another file's static
// initialization still finds a working mutex.
std::mutex& OutputMutex() {
  static std::mutex m;
  return m;
}
const char* LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}
}  // namespace

void Setup(const std::string&) {}

void Write(Level level, const char* file, int line, std::string_view message) {
  std::string caller(file);
  size_t cut = caller.rfind('/');
  // Keeps the last directory and the file name: "src/core/log.cpp" has cut 8 and before 3, giving
  // "core/log.cpp". With cut at 0, cut - 1 would wrap around and search the whole string again.
  if (cut != std::string::npos && cut > 0) {
    size_t before = caller.rfind('/', cut - 1);
    if (before != std::string::npos) caller = caller.substr(before + 1);
  }
  std::string text = absl::FormatTime("%Y-%m-%dT%H:%M:%E3S%z", absl::Now(),
                                      absl::LocalTimeZone());
  text += '\t';
  text += LevelText(level);
  text += '\t';
  text += caller + ":" + std::to_string(line);
  text += '\t';
  text.append(message);
  text += '\n';
  // Taken only once the line is complete, so formatting runs unlocked while write and flush stay
  // together per line.
  std::lock_guard<std::mutex> lock(OutputMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void ConsoleLineText(std::string_view joined) {
  std::string text = absl::FormatTime("%Y/%m/%d %H:%M:%S ", absl::Now(),
                                      absl::LocalTimeZone());
  text.append(joined);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace monitor::log
