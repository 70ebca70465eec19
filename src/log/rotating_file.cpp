#include "log/rotating_file.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/base_dir.h"
#include "fmt/format.h"
#include "log/backup.h"
#include "log/cleanup.h"
#include "platform/fs.h"

namespace monitor::log {
namespace fs = std::filesystem;
namespace {

// Permissions of a new current file when there is no earlier one to copy.
constexpr fs::perms kNewFilePerms =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
    fs::perms::others_read;

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options)
    : options_(std::move(options)),
      path_(JoinPath(options_.dir, options_.file_name)) {
  CleanupSettings settings{options_.dir, options_.file_name,
                           options_.max_backups, options_.max_age};
  Clock* clock = options_.clock;
  cleanup_ = std::make_unique<CleanupWorker>(
      [settings, clock] { RunCleanup(settings, clock->Now()); });
}

RotatingFile::~RotatingFile() {
  cleanup_.reset();  // joins the clean-up thread
  if (fd_ >= 0) platform::CloseFd(fd_);
}

absl::Status RotatingFile::Write(std::string_view line) {
  const auto line_size = static_cast<int64_t>(line.size());
  std::lock_guard<std::mutex> lock(mu_);
  if (line_size > options_.max_size) {
    return absl::InvalidArgumentError(
        fmt::format("write length {} exceeds maximum file size {}", line_size,
                    options_.max_size));
  }
  if (fd_ < 0) {
    absl::Status opened = OpenExistingOrNew(line_size);
    if (!opened.ok()) return opened;
  } else if (size_ + line_size > options_.max_size) {
    // A line that brings the file exactly to the limit still goes in.
    absl::Status rotated = Rotate();
    if (!rotated.ok()) return rotated;
  }
  size_t written = 0;
  absl::Status status = platform::WriteAll(fd_, line, path_, &written);
  size_ += static_cast<int64_t>(written);
  return status;
}

void RotatingFile::WaitForCleanup() { cleanup_->WaitIdle(); }

absl::Status RotatingFile::OpenExistingOrNew(int64_t line_size) {
  cleanup_->Request();
  std::error_code ec;
  const fs::file_status status = fs::status(platform::FsPath(path_), ec);
  if (status.type() == fs::file_type::not_found) return OpenNew();
  uintmax_t size = 0;
  if (!ec) size = fs::file_size(platform::FsPath(path_), ec);
  if (ec) {
    return absl::UnavailableError("error getting log file info: stat " + path_ +
                                  ": " + ec.message());
  }
  // At open a line that would bring the file to the limit already rotates.
  if (static_cast<int64_t>(size) + line_size >= options_.max_size) {
    return Rotate();
  }
  const int fd = platform::OpenFd(path_, platform::OpenMode::kAppend);
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = static_cast<int64_t>(size);
  return absl::OkStatus();
}

absl::Status RotatingFile::Rotate() {
  if (fd_ >= 0) platform::CloseFd(fd_);
  fd_ = -1;
  absl::Status status = OpenNew();
  if (!status.ok()) return status;
  cleanup_->Request();
  return absl::OkStatus();
}

absl::Status RotatingFile::OpenNew() {
  std::error_code ec;
  fs::create_directories(platform::FsPath(options_.dir), ec);
  if (ec) {
    return absl::UnavailableError(
        "can't make directories for new logfile: mkdir " + options_.dir + ": " +
        ec.message());
  }
  fs::perms perms = kNewFilePerms;
  bool carry_perms = false;
  const fs::file_status old = fs::status(platform::FsPath(path_), ec);
  if (!ec && fs::exists(old)) {
    perms = old.permissions();
    carry_perms = true;
    const std::string backup = FreeBackupPath();
    fs::rename(platform::FsPath(path_), platform::FsPath(backup), ec);
    if (ec) {
      return absl::UnavailableError("can't rename log file: rename " + path_ +
                                    " " + backup + ": " + ec.message());
    }
  }
  const int fd = platform::OpenFd(path_, platform::OpenMode::kCreateTruncate,
                                  static_cast<int>(perms));
  if (fd < 0) {
    return absl::UnavailableError("can't open new logfile: open " + path_ +
                                  ": " + platform::ErrnoText(errno));
  }
  // Creation is subject to the umask; the backup's permissions are not.
  if (carry_perms) fs::permissions(platform::FsPath(path_), perms, ec);
  fd_ = fd;
  size_ = 0;
  return absl::OkStatus();
}

std::string RotatingFile::FreeBackupPath() {
  // Two rotations within one millisecond would give the same name, and the
  // rename would replace the earlier backup. A later millisecond keeps both.
  absl::Time t = options_.clock->Now();
  for (;;) {
    std::string backup =
        JoinPath(options_.dir, BackupName(options_.file_name, t));
    std::error_code ec;
    if (!fs::exists(platform::FsPath(backup), ec) &&
        !fs::exists(platform::FsPath(backup + ".gz"), ec)) {
      return backup;
    }
    t += absl::Milliseconds(1);
  }
}

}  // namespace monitor::log
