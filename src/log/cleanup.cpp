#include "log/cleanup.h"

#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/base_dir.h"
#include "log/backup.h"
#include "platform/fs.h"

namespace monitor::log {
namespace fs = std::filesystem;

void RunCleanup(const CleanupSettings& settings, absl::Time now) {
  std::error_code ec;
  fs::directory_iterator it(platform::FsPath(settings.dir), ec);
  if (ec) return;
  std::vector<BackupFile> backups;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) || type_ec) continue;
    std::string name = platform::Utf8Path(it->path().filename());
    if (auto t = ParseBackupName(settings.file_name, name)) {
      backups.push_back({std::move(name), *t});
    }
  }
  if (ec) return;  // a listing cut short could remove the wrong backups
  const CleanupPlan plan = PlanCleanup(std::move(backups), now,
                                       settings.max_backups, settings.max_age);
  for (const std::string& name : plan.remove) {
    std::error_code remove_ec;
    fs::remove(platform::FsPath(JoinPath(settings.dir, name)), remove_ec);
  }
  for (const std::string& name : plan.compress) {
    const std::string src = JoinPath(settings.dir, name);
    GzipFile(src, src + ".gz").IgnoreError();
  }
}

absl::Status GzipFile(const std::string& src, const std::string& dst) {
  std::error_code ec;
  const fs::perms perms = fs::status(platform::FsPath(src), ec).permissions();
  if (ec) return absl::NotFoundError("stat " + src + ": " + ec.message());
  const int in = platform::OpenFd(src, platform::OpenMode::kRead);
  if (in < 0) {
    return absl::UnavailableError("open " + src + ": " +
                                  platform::ErrnoText(errno));
  }
  const int out = platform::OpenFd(dst, platform::OpenMode::kCreateTruncate,
                                   static_cast<int>(perms));
  if (out < 0) {
    const int error = errno;
    platform::CloseFd(in);
    return absl::UnavailableError("open " + dst + ": " +
                                  platform::ErrnoText(error));
  }
  // The umask must not narrow what the backup already had.
  fs::permissions(platform::FsPath(dst), perms, ec);

  absl::Status status;
  gzFile gz = gzdopen(out, "wb");  // default compression level
  if (gz == nullptr) {
    platform::CloseFd(out);
    status = absl::InternalError("gzip " + dst + ": cannot start");
  } else {
    gzbuffer(gz, 128 * 1024);
    std::vector<char> buf(128 * 1024);
    for (;;) {
      const long got = platform::ReadFd(in, buf.data(), buf.size());
      if (got < 0) {
        status = absl::UnavailableError("read " + src + ": " +
                                        platform::ErrnoText(errno));
        break;
      }
      if (got == 0) break;
      if (gzwrite(gz, buf.data(), static_cast<unsigned>(got)) != got) {
        int zerr = 0;
        status =
            absl::UnavailableError("gzip " + dst + ": " + gzerror(gz, &zerr));
        break;
      }
    }
    // gzclose also closes `out` and reports a failed final write or close.
    const int closed = gzclose(gz);
    if (status.ok() && closed != Z_OK) {
      status = absl::UnavailableError("gzip " + dst + ": cannot finish (" +
                                      std::to_string(closed) + ")");
    }
  }
  platform::CloseFd(in);
  if (!status.ok()) {
    fs::remove(platform::FsPath(dst), ec);
    return status;
  }
  if (!fs::remove(platform::FsPath(src), ec)) {
    return absl::UnavailableError("remove " + src + ": " + ec.message());
  }
  return absl::OkStatus();
}

CleanupWorker::CleanupWorker(std::function<void()> task)
    : task_(std::move(task)) {}

CleanupWorker::~CleanupWorker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CleanupWorker::Request() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      return;  // no thread now; the next request tries again
    }
  }
  pending_ = true;
  cv_.notify_all();
}

void CleanupWorker::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return stop_ || (!pending_ && !running_); });
}

void CleanupWorker::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return pending_ || stop_; });
    if (stop_) break;
    pending_ = false;
    running_ = true;
    lock.unlock();
    try {
      task_();
    } catch (...) {
      // Clean-up errors are dropped; the next request runs it again.
    }
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
  pending_ = false;
  cv_.notify_all();
}

}  // namespace monitor::log
