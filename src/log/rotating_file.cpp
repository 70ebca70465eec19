#include "log/rotating_file.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/base_dir.h"
#include "fmt/format.h"
#include "log/backup.h"
#include "log/cleanup.h"
#include "platform/fs.h"

namespace monitor::log {
namespace fs = std::filesystem;
namespace {

// Permissions of a new current file when there is no earlier one to copy,
// and of a new log directory: lines may carry check URIs with credentials,
// so others get nothing.
constexpr int kNewFilePerms = 0640;
constexpr int kNewDirPerms = 0750;

// Makes the log directory, itself private (kNewDirPerms) when it is new,
// and its missing parents as create_directories would.
std::error_code MakeLogDirectory(const std::string& dir) {
  std::error_code ec;
  const fs::path path = platform::FsPath(dir);
  if (fs::is_directory(path, ec)) return {};
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return ec;
  }
  if (platform::MakeDirectory(dir, kNewDirPerms) != 0) {
    const int error = errno;
    // Made meanwhile (or the name ends in a separator): fine if a directory.
    if (error == EEXIST && fs::is_directory(path, ec)) return {};
    return std::error_code(error, std::generic_category());
  }
  return {};
}

}  // namespace

RotatingFile::RotatingFile(Clock& clock, RotatingFileOptions options)
    : clock_(clock),
      options_(std::move(options)),
      path_(JoinPath(options_.dir, options_.file_name)) {
  CleanupSettings settings{options_.dir, options_.file_name,
                           options_.max_backups, options_.max_age};
  Clock* backup_clock = &clock_;
  cleanup_ = std::make_unique<CleanupWorker>(
      [settings, backup_clock] { RunCleanup(settings, backup_clock->Now()); });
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
  const platform::Entry entry = platform::LinkStatus(path_, &ec);
  if (ec) {
    return absl::UnavailableError("error getting log file info: stat " + path_ +
                                  ": " + ec.message());
  }
  // A link is never written through: OpenNew moves it aside like any
  // current file and makes a regular file in its place.
  if (entry.kind == platform::EntryKind::kMissing ||
      entry.kind == platform::EntryKind::kLink) {
    return OpenNew();
  }
  const uintmax_t size = fs::file_size(platform::FsPath(path_), ec);
  if (ec) {
    return absl::UnavailableError("error getting log file info: stat " + path_ +
                                  ": " + ec.message());
  }
  // At open a line that would bring the file to the limit already rotates.
  if (static_cast<int64_t>(size) + line_size >= options_.max_size) {
    return Rotate();
  }
  const int fd = platform::OpenFd(path_, platform::OpenMode::kAppendRegular);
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
  std::error_code ec = MakeLogDirectory(options_.dir);
  if (ec) {
    return absl::UnavailableError(
        "can't make directories for new logfile: mkdir " + options_.dir + ": " +
        ec.message());
  }
  int perms = kNewFilePerms;
  bool carry_perms = false;
  const platform::Entry old = platform::LinkStatus(path_, &ec);
  if (!ec && old.kind != platform::EntryKind::kMissing) {
    // A link's own bits say nothing; its target's are not ours to copy.
    if (old.kind != platform::EntryKind::kLink) {
      perms = old.permissions;
      carry_perms = true;
    }
    const std::string backup = FreeBackupPath();
    fs::rename(platform::FsPath(path_), platform::FsPath(backup), ec);
    if (ec) {
      return absl::UnavailableError("can't rename log file: rename " + path_ +
                                    " " + backup + ": " + ec.message());
    }
  }
  // Created exclusively: whatever appeared at the name since is not opened.
  const int fd = platform::OpenFd(path_, platform::OpenMode::kCreateNew, perms);
  if (fd < 0) {
    return absl::UnavailableError("can't open new logfile: open " + path_ +
                                  ": " + platform::ErrnoText(errno));
  }
  // Creation is subject to the umask; the backup's permissions are not.
  if (carry_perms) platform::SetFdPermissions(fd, perms);
  fd_ = fd;
  size_ = 0;
  return absl::OkStatus();
}

std::string RotatingFile::FreeBackupPath() {
  // Two rotations within one millisecond would give the same name, and the
  // rename would replace the earlier backup. A later millisecond keeps both.
  absl::Time t = clock_.Now();
  for (;;) {
    std::string backup =
        JoinPath(options_.dir, BackupName(options_.file_name, t));
    // A link at either name counts as taken: the rename must not replace it.
    std::error_code ec;
    if (platform::LinkStatus(backup, &ec).kind ==
            platform::EntryKind::kMissing &&
        platform::LinkStatus(backup + ".gz", &ec).kind ==
            platform::EntryKind::kMissing) {
      return backup;
    }
    t += absl::Milliseconds(1);
  }
}

}  // namespace monitor::log
