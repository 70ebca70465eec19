// The size-rotated log file: appends whole lines to <dir>/app.log, moves it
// aside to a timestamped backup when the next line would take it over the
// size limit, and asks a background clean-up to prune and compress backups.
// Links are never written through: a current "file" that is a link is moved
// aside like a full file, and every new file is created exclusively.
#ifndef MONITOR_LOG_ROTATING_FILE_H_
#define MONITOR_LOG_ROTATING_FILE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "base/clock.h"

namespace monitor::log {

class CleanupWorker;

// 10 MiB.
inline constexpr int64_t kMaxLogFileSize = 10 * 1024 * 1024;

struct RotatingFileOptions {
  std::string dir;  // the log directory; made (0750) when missing
  std::string file_name = "app.log";
  int64_t max_size = kMaxLogFileSize;
  size_t max_backups = 90;
  absl::Duration max_age = absl::Hours(30 * 24);
};

// Thread-safe: one lock covers the size check, any rotation and the write, so
// concurrent writers never mix lines and rotate once per crossing. Each line
// reaches the OS in one write(2) with no buffering.
class RotatingFile {
 public:
  // `clock` gives backup names and backup ages; it must outlive the file.
  RotatingFile(Clock& clock, RotatingFileOptions options);
  // Closes the file and waits for a clean-up run in progress.
  ~RotatingFile();

  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `line`. The first write opens the current file (rotating it when
  // the line would bring it to the limit or beyond); later writes rotate
  // when the line would take the file over the limit. A line longer than the
  // limit is refused. On failure returns the error text to report; the next
  // write tries again from the state left behind.
  absl::Status Write(std::string_view line);

  // Blocks until no clean-up run is waiting or in progress.
  void WaitForCleanup();

  const std::string& path() const { return path_; }

 private:
  absl::Status OpenExistingOrNew(int64_t line_size);
  absl::Status Rotate();
  absl::Status OpenNew();
  std::string FreeBackupPath();

  Clock& clock_;
  const RotatingFileOptions options_;
  const std::string path_;
  std::unique_ptr<CleanupWorker> cleanup_;
  std::mutex mu_;
  int fd_ = -1;       // guarded by mu_
  int64_t size_ = 0;  // guarded by mu_
};

}  // namespace monitor::log

#endif  // MONITOR_LOG_ROTATING_FILE_H_
