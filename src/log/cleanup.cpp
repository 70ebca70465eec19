#include "log/cleanup.h"

#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/base_dir.h"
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
    std::string name = platform::Utf8Path(it->path().filename());
    const std::optional<absl::Time> t =
        ParseBackupName(settings.file_name, name);
    if (!t) continue;
    // Only regular files are backups: a link with a backup name is not
    // followed, removed or compressed, whatever it points at.
    std::error_code type_ec;
    const platform::Entry entry =
        platform::LinkStatus(JoinPath(settings.dir, name), &type_ec);
    if (type_ec || entry.kind != platform::EntryKind::kRegular) continue;
    backups.push_back({std::move(name), *t});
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
  const int in = platform::OpenFd(src, platform::OpenMode::kReadRegular);
  if (in < 0) {
    const int error = errno;
    const std::string message =
        "open " + src + ": " + platform::ErrnoText(error);
    if (error == ENOENT) return absl::NotFoundError(message);
    return absl::UnavailableError(message);
  }
  const int perms = platform::FdPermissions(in);
  if (perms < 0) {
    const int error = errno;
    platform::CloseFd(in);
    return absl::UnavailableError("stat " + src + ": " +
                                  platform::ErrnoText(error));
  }
  // A regular file at dst is what an interrupted run left: it goes. Anything
  // else there (a link, a directory) stays, and the exclusive create fails.
  std::error_code ec;
  if (platform::LinkStatus(dst, &ec).kind == platform::EntryKind::kRegular) {
    fs::remove(platform::FsPath(dst), ec);
  }
  const int out = platform::OpenFd(dst, platform::OpenMode::kCreateNew, perms);
  if (out < 0) {
    const int error = errno;
    platform::CloseFd(in);
    return absl::UnavailableError("open " + dst + ": " +
                                  platform::ErrnoText(error));
  }
  // The umask must not narrow what the backup already had; set on the
  // descriptor, so only the file made here changes.
  platform::SetFdPermissions(out, perms);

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
