/*
 * Connects the logger to spdlog: a formatter for the line layout, two sinks and a logger that
 * reports their failures. A message reaches ReportingLogger::sink_it_, which hands it to each sink
 * in turn; the sink formats it with its own formatter and writes the line in one call. A failed
 * write comes back as a spdlog_ex, is caught there and ends up in one report on the error
 * descriptor.
 */
#include "log/spdlog_parts.h"

#include <cstdio>
#include <exception>
#include <string_view>

#include "log/format.h"
#include "platform/fs.h"
#include "spdlog/common.h"
#include "spdlog/details/fmt_helper.h"

namespace monitor::log {
namespace {

// Custom pattern flags; every other part of the line is literal.
constexpr char kTimeFlag = 'Q';
constexpr char kLevelFlag = 'J';
constexpr char kCallerFlag = 'K';
// The letters after '%' must match the three flag constants above; %v is spdlog's own flag for the
// message text.
constexpr const char* kLinePattern = "%Q\t%J\t%K\t%v";

void Append(std::string_view text, spdlog::memory_buf_t& dest) {
  dest.append(text.data(), text.data() + text.size());
}

// Several spdlog levels fold into one: trace becomes kDebug, and everything not listed, such as
// err and critical, becomes kError. The four values ToSpdlogLevel produces map back to the level
// they came from.
Level FromSpdlogLevel(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarn;
    default:
      return Level::kError;
  }
}

class TimeFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit TimeFlag(absl::TimeZone zone) : time_(zone) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Formatting changes the cached second inside time_, so one instance must not be used by two
    // threads at once.
    Append(time_.Format(absl::FromChrono(msg.time)), dest);
  }
  // Only the zone is handed on; the copy starts with an empty cache and shares no state with this
  // one.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<TimeFlag>(time_.zone());
  }

 private:
  LineTimeFormatter time_;
};

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    Append(LevelText(FromSpdlogLevel(msg.level)), dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// The logging statement's file, cut to its last two components, and line.
class CallerFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const char* file = msg.source.filename ? msg.source.filename : "";
    for (char c : CallerPath(file)) dest.push_back(c == '\\' ? '/' : c);
    dest.push_back(':');
    spdlog::details::fmt_helper::append_int(msg.source.line, dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<CallerFlag>();
  }
};

}  // namespace

spdlog::level::level_enum ToSpdlogLevel(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Each call builds new flag objects, so formatters of different sinks never share a time cache.
std::unique_ptr<spdlog::formatter> MakeLineFormatter(absl::TimeZone zone) {
  spdlog::pattern_formatter::custom_flags flags;
  flags[kTimeFlag] = std::make_unique<TimeFlag>(zone);
  flags[kLevelFlag] = std::make_unique<LevelFlag>();
  flags[kCallerFlag] = std::make_unique<CallerFlag>();
  // "\n" on every platform, and no conversion of the local time by spdlog.
  return std::make_unique<spdlog::pattern_formatter>(
      kLinePattern, spdlog::pattern_time_type::utc, "\n", std::move(flags));
}

FileSink::FileSink(Clock& clock, RotatingFileOptions options,
                   absl::TimeZone zone)
    : base_sink(MakeLineFormatter(zone)), file_(clock, std::move(options)) {}

void FileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  absl::Status status = file_.Write(std::string_view(line.data(), line.size()));
  // sink_it_ returns nothing, so an exception carries the error text up to
  // ReportingLogger::sink_it_.
  if (!status.ok()) throw spdlog::spdlog_ex(std::string(status.message()));
}

FdSink::FdSink(int fd, std::string name, absl::TimeZone zone)
    : base_sink(MakeLineFormatter(zone)), fd_(fd), name_(std::move(name)) {}

void FdSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // Plain lines that others printed through stdio go out first, in order.
  if (fd_ == 1) std::fflush(stdout);
  absl::Status status = platform::WriteAll(
      fd_, std::string_view(line.data(), line.size()), name_);
  if (!status.ok()) throw spdlog::spdlog_ex(std::string(status.message()));
}

ReportingLogger::ReportingLogger(spdlog::sinks_init_list sinks, int stderr_fd,
                                 absl::TimeZone zone)
    : spdlog::logger("", sinks), stderr_fd_(stderr_fd), zone_(zone) {
  // spdlog loggers start at info level, which would drop debug entries before they reach sink_it_.
  set_level(spdlog::level::debug);
}

// Each sink has its own try block, so a failure in one does not keep the entry from the next.
// Sinks run in the order given to the constructor, and their own level settings are not consulted
// here.
void ReportingLogger::sink_it_(const spdlog::details::log_msg& msg) {
  std::string errors;
  for (auto& sink : sinks_) {
    try {
      sink->log(msg);
    } catch (const std::exception& e) {
      // Failures of several sinks share one report line, as in "first; second".
      if (!errors.empty()) errors += "; ";
      errors += e.what();
    } catch (...) {
      if (!errors.empty()) errors += "; ";
      errors += "unknown error";
    }
  }
  if (errors.empty()) return;
  // A local formatter, since several threads may report at the same time. The report carries the
  // entry's time, not the moment of the failure.
  LineTimeFormatter time(zone_);
  std::string report(time.Format(absl::FromChrono(msg.time)));
  report += " write error: ";
  report += errors;
  report += '\n';
  // A failure here is dropped, as there is no further output to report it to.
  platform::WriteAll(stderr_fd_, report, "stderr").IgnoreError();
}

}  // namespace monitor::log
