#include "log/logger.h"

#include <atomic>
#include <mutex>

#include "log/spdlog_parts.h"

namespace monitor::log {

struct Logger::Impl {
  LoggerOptions options;
  std::shared_ptr<FdSink> stdout_sink;
  std::shared_ptr<ReportingLogger> console_only;
  std::shared_ptr<FileSink> file_sink;         // set once by AttachFile
  std::shared_ptr<ReportingLogger> with_file;  // set once by AttachFile
  // The logger in use; both stay alive as long as the Impl, so a thread that
  // loaded the old one may finish its entry with it.
  std::atomic<ReportingLogger*> current{nullptr};
  std::mutex attach_mu;
};

Logger::Logger(Clock& clock, LoggerOptions options)
    : clock_(clock), impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->stdout_sink = std::make_shared<FdSink>(impl_->options.stdout_fd,
                                                "stdout", impl_->options.zone);
  impl_->console_only = std::make_shared<ReportingLogger>(
      spdlog::sinks_init_list{impl_->stdout_sink}, impl_->options.stderr_fd,
      impl_->options.zone);
  impl_->current.store(impl_->console_only.get(), std::memory_order_release);
}

Logger::~Logger() = default;

bool Logger::AttachFile(RotatingFileOptions options) {
  std::lock_guard<std::mutex> lock(impl_->attach_mu);
  if (impl_->with_file) return false;
  impl_->file_sink =
      std::make_shared<FileSink>(clock_, std::move(options), impl_->options.zone);
  // The same stdout sink as before, so its lines never interleave.
  impl_->with_file = std::make_shared<ReportingLogger>(
      spdlog::sinks_init_list{impl_->file_sink, impl_->stdout_sink},
      impl_->options.stderr_fd, impl_->options.zone);
  impl_->current.store(impl_->with_file.get(), std::memory_order_release);
  return true;
}

void Logger::Log(Level level, const char* file, int line,
                 std::string_view message) {
  LogAt(clock_.Now(), level, file, line, message);
}

void Logger::LogAt(absl::Time when, Level level, const char* file, int line,
                   std::string_view message) {
  impl_->current.load(std::memory_order_acquire)
      ->log(absl::ToChronoTime(when), spdlog::source_loc{file, line, ""},
            ToSpdlogLevel(level),
            spdlog::string_view_t(message.data(), message.size()));
}

RotatingFile* Logger::file() {
  std::lock_guard<std::mutex> lock(impl_->attach_mu);
  return impl_->file_sink ? &impl_->file_sink->file() : nullptr;
}

}  // namespace monitor::log
