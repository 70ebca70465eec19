/*
 * Builds the text of log lines without doing I/O. FormatLine packs its arguments into a spdlog
 * message and runs the formatter from MakeLineFormatter, whose flags call back into LevelText,
 * CallerPath and LineTimeFormatter, so its result has the layout the sinks write.
 * FormatConsoleLine takes none of that path.
 */
#include "log/format.h"

#include <chrono>

#include "log/spdlog_parts.h"
#include "spdlog/details/log_msg.h"

namespace monitor::log {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string_view LevelText(Level level) {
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
  return "INFO";
}

std::string_view CallerPath(std::string_view file) {
  size_t last = file.size();
  while (last > 0 && !IsSeparator(file[last - 1])) --last;
  if (last == 0) return file;  // no separator at all
  // For "/src/core/startup.cpp" last is 10, just past the final separator; the second scan starts
  // at 9 and stops at 5, which leaves "core/startup.cpp".
  size_t before = last - 1;
  while (before > 0 && !IsSeparator(file[before - 1])) --before;
  if (before == 0) return file;  // a single separator: one directory or none
  return file.substr(before);
}

void AppendCallerPath(std::string_view file, std::string* out) {
  for (char c : CallerPath(file)) out->push_back(c == '\\' ? '/' : c);
}

std::string_view LineTimeFormatter::Format(absl::Time t) {
  // Rounding down keeps the milliseconds non-negative before 1970: a quarter second before the
  // epoch gives second -1 and 750 ms.
  const int64_t second = absl::ToUnixSeconds(t);  // rounds down
  // The flag is needed because 0, the initial cached_second_, is also a real second.
  if (!cached_ || second != cached_second_) {
    const absl::Time whole = absl::FromUnixSeconds(second);
    text_ = absl::FormatTime("%Y-%m-%dT%H:%M:%S.", whole, zone_);
    millis_at_ = text_.size();
    text_ += "000";
    // A zone's offset only changes on whole seconds, so it is cached too.
    if (zone_.At(whole).offset == 0) {
      text_ += 'Z';
    } else {
      text_ += absl::FormatTime("%z", whole, zone_);
    }
    cached_ = true;
    cached_second_ = second;
  }
  const int64_t millis =
      absl::ToInt64Milliseconds(t - absl::FromUnixSeconds(second));  // 0..999
  // The digits are overwritten in place, so the text keeps its length: 123 gives '1', then 12 % 10
  // = '2', then '3'.
  text_[millis_at_] = static_cast<char>('0' + millis / 100);
  text_[millis_at_ + 1] = static_cast<char>('0' + millis / 10 % 10);
  text_[millis_at_ + 2] = static_cast<char>('0' + millis % 10);
  return text_;
}

std::string FormatLine(absl::Time t, absl::TimeZone zone, Level level,
                       std::string_view file, int line,
                       std::string_view message) {
  std::string file_text(file);  // source_loc wants a NUL-terminated name
  spdlog::details::log_msg msg(
      absl::ToChronoTime(t), spdlog::source_loc{file_text.c_str(), line, ""},
      spdlog::string_view_t(), ToSpdlogLevel(level),
      spdlog::string_view_t(message.data(), message.size()));
  spdlog::memory_buf_t buf;
  MakeLineFormatter(zone)->format(msg, buf);
  return std::string(buf.data(), buf.size());
}

std::string FormatConsoleLine(absl::Time t, absl::TimeZone zone,
                              std::string_view joined) {
  std::string text = absl::FormatTime("%Y/%m/%d %H:%M:%S ", t, zone);
  text.append(joined);
  text += '\n';
  return text;
}

}  // namespace monitor::log
