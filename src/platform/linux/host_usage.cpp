// Volume usage with statvfs, and its time limit.
#include <sys/statvfs.h>

#include <cerrno>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "platform/linux/host_proc.h"

namespace monitor::host::procfs {

// Both block counts are in units of f_frsize. With 1000 blocks of 4096 bytes, 250 of them free,
// total is 4096000, free 1024000 and used 3072000.
absl::StatusOr<DiskUsage> StatVolume(const std::string& mountpoint) {
  struct statvfs fs;
  if (::statvfs(mountpoint.c_str(), &fs) != 0) {
    return absl::ErrnoToStatus(errno, "statvfs " + mountpoint);
  }
  DiskUsage usage;
  // Widened before multiplying, so that the product is computed in 64 bits.
  usage.total = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
  usage.free = static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize;
  usage.used = usage.total - usage.free;
  return usage;
}

BoundedVolumeReader::BoundedVolumeReader(VolumeReader read,
                                         absl::Duration limit)
    : read_(std::move(read)), limit_(limit) {}

absl::StatusOr<DiskUsage> BoundedVolumeReader::Read(
    const std::string& mountpoint) {
  // The closure holds its own copies of the reader and the path, because a hung read may outlive
  // both this object and the caller's string.
  return reads_.Read(
      "usage of " + mountpoint, limit_,
      [volume = read_, mountpoint] { return volume(mountpoint); });
}

}  // namespace monitor::host::procfs
