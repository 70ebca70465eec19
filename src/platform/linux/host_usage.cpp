// Volume usage with statvfs, and its time limit.
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "platform/linux/host_proc.h"

namespace monitor::host::procfs {

absl::StatusOr<DiskUsage> StatVolume(const std::string& mountpoint) {
  struct statvfs fs;
  if (::statvfs(mountpoint.c_str(), &fs) != 0) {
    return absl::ErrnoToStatus(errno, "statvfs " + mountpoint);
  }
  DiskUsage usage;
  usage.total = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
  usage.free = static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize;
  usage.used = usage.total - usage.free;
  return usage;
}

namespace {

// One read of one mount point, shared by its helper thread and every caller
// waiting for it.
struct VolumeRead {
  std::chrono::steady_clock::time_point deadline;
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;                               // guarded by mu
  absl::StatusOr<DiskUsage> result = DiskUsage{};  // guarded by mu
};

}  // namespace

// The reads under way, by mount point. Shared with the helper threads, which
// may outlive the reader.
struct BoundedVolumeReader::Reads {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<VolumeRead>>
      under_way;  // guarded by mu
};

BoundedVolumeReader::BoundedVolumeReader(VolumeReader read,
                                         absl::Duration limit)
    : read_(std::move(read)),
      limit_(limit),
      reads_(std::make_shared<Reads>()) {}

absl::StatusOr<DiskUsage> BoundedVolumeReader::Read(
    const std::string& mountpoint) {
  std::shared_ptr<VolumeRead> read;
  {
    std::lock_guard<std::mutex> lock(reads_->mu);
    std::shared_ptr<VolumeRead>& slot = reads_->under_way[mountpoint];
    if (slot == nullptr) {
      slot = std::make_shared<VolumeRead>();
      slot->deadline =
          std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(limit_);
      try {
        std::thread([reads = reads_, volume = read_, mountpoint, mine = slot] {
          absl::StatusOr<DiskUsage> result = volume(mountpoint);
          {
            // Off the list first, so that whoever sees the result and asks
            // again gets a fresh read.
            std::lock_guard<std::mutex> lock(reads->mu);
            auto it = reads->under_way.find(mountpoint);
            if (it != reads->under_way.end() && it->second == mine) {
              reads->under_way.erase(it);
            }
          }
          std::lock_guard<std::mutex> lock(mine->mu);
          mine->result = std::move(result);
          mine->done = true;
          mine->done_cv.notify_all();
        }).detach();
      } catch (const std::system_error& e) {
        reads_->under_way.erase(mountpoint);
        return absl::ResourceExhaustedError(
            "usage of " + mountpoint + ": no thread to read it: " + e.what());
      }
    }
    read = slot;
  }
  std::unique_lock<std::mutex> lock(read->mu);
  if (!read->done_cv.wait_until(lock, read->deadline,
                                [&] { return read->done; })) {
    return absl::DeadlineExceededError("usage of " + mountpoint +
                                       ": no answer within " +
                                       absl::FormatDuration(limit_));
  }
  return read->result;
}

}  // namespace monitor::host::procfs
