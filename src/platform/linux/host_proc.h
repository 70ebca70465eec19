// The Linux host reader's pieces: parsers of /proc and /etc texts (pure
// functions, host_parse.cpp), the time-limited volume usage reading
// (host_usage.cpp) and the reader over a file system root (host_proc.cpp).
// Parsers return an error naming what they could not find; they never read
// files themselves.
#ifndef MONITOR_PLATFORM_LINUX_HOST_PROC_H_
#define MONITOR_PLATFORM_LINUX_HOST_PROC_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/bounded_reads.h"
#include "platform/host.h"

namespace monitor::host::procfs {

// Aggregate CPU time of the "cpu" line of /proc/stat, in clock ticks. `total`
// is user + nice + system + idle + iowait + irq + softirq + steal (guest time
// is already part of user and nice); `idle` is idle + iowait.
struct CpuTimes {
  uint64_t total = 0;
  uint64_t idle = 0;
};
absl::StatusOr<CpuTimes> ParseProcStat(std::string_view text);

// Busy share of the time between two readings, in percent (0 to 100); 0 when
// no time passed.
double BusyPercent(const CpuTimes& before, const CpuTimes& after);

// The socket count from /proc/net/sockstat and, when IPv6 is present,
// /proc/net/sockstat6: TCP "inuse" (sockets in the kernel's lookup tables:
// listening ones and every connection state up to closing, orphans included)
// plus TCP "tw" (time-wait entries of both IPv4 and IPv6; the kernel keeps one
// count for the two) plus UDP "inuse", and TCP6 and UDP6 "inuse". Half-open
// connections not yet accepted (SYN-RECV) are not sockets yet and are not
// counted. O(1) however many sockets exist.
absl::StatusOr<uint64_t> CountSockets(
    std::string_view sockstat, std::optional<std::string_view> sockstat6);

absl::StatusOr<LoadAverages> ParseLoadAvg(std::string_view text);

// Memory from /proc/meminfo: total MemTotal, free MemAvailable, used total
// minus free; bytes.
absl::StatusOr<MemoryStats> ParseMemory(std::string_view meminfo);
// Swap from /proc/meminfo: SwapTotal, SwapFree, used total minus free; bytes.
absl::StatusOr<SwapStats> ParseSwap(std::string_view meminfo);

// The fields of os-release(5) the host description uses, unquoted.
struct OsRelease {
  std::string id;          // ID
  std::string id_like;     // ID_LIKE
  std::string version_id;  // VERSION_ID
};
absl::StatusOr<OsRelease> ParseOsRelease(std::string_view text);

// CPU counts from /proc/cpuinfo: `logical` is the number of processor
// entries; `physical` the number of distinct (physical id, core id) pairs,
// 0 when the text names no core ids.
struct CpuCounts {
  int logical = 0;
  int physical = 0;
};
absl::StatusOr<CpuCounts> ParseCpuInfo(std::string_view text);

// One line of /proc/self/mountinfo. Escaped characters (\040 and the like)
// are decoded.
struct MountEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string mountpoint;
  std::string options;  // per-mount options
  std::string fstype;
  std::string source;
  std::string super_options;  // the file system's own options
};
absl::StatusOr<std::vector<MountEntry>> ParseMountInfo(std::string_view text);

// The disks among the mounts of /proc/self/mountinfo, in its order: what an
// operator means by "disks", not every mount. A mount is a disk when
//  - its file system lives on a block device: the mount's source is a device
//    node under /dev/ (/dev/sda1, /dev/mapper/vg-root, /dev/nvme0n1p2; the
//    source decides, not the device number, since btrfs reports an anonymous
//    one) and its type is not a memory or pseudo file system (tmpfs, proc,
//    overlay, ...: a few setups name those after a /dev path), or
//  - `with_network` is set and its type is a network file system (NFS,
//    SMB/CIFS, CephFS, GlusterFS, Lustre, AFS, SSHFS),
// and it is not a FUSE mount (type fuse or fuse.*) of a user other than root
// (user_id= in its super options): any user may make those, with any name,
// and a daemon of theirs that hangs would hold a usage reading each time.
// A device mounted at several places (bind mounts, btrfs subvolumes, the same
// export mounted twice) is listed once, under the mount point that comes
// first. Fails only on text that is not mountinfo.
absl::StatusOr<std::vector<Partition>> DiskPartitions(
    std::string_view mountinfo, bool with_network);
// The same over mounts already parsed.
std::vector<Partition> DiskPartitions(const std::vector<MountEntry>& mounts,
                                      bool with_network);

// /proc/diskstats keyed by (major, minor). Byte counts are sectors of 512
// bytes; times are whole seconds.
using DeviceNumber = std::pair<uint32_t, uint32_t>;
absl::StatusOr<std::map<DeviceNumber, DiskIoCounters>> ParseDiskstats(
    std::string_view text);

// Relates mounts to their disks by device number: the counters of every mount
// whose device has any, keyed by mount point.
std::map<std::string, DiskIoCounters> DiskIoByMountpoint(
    const std::vector<MountEntry>& mounts,
    const std::map<DeviceNumber, DiskIoCounters>& disks);

// /proc/net/dev, in its order.
absl::StatusOr<std::vector<NetIoCounters>> ParseNetDev(std::string_view text);

// Reads the usage of the volume mounted at a mount point.
using VolumeReader =
    std::function<absl::StatusOr<DiskUsage>(const std::string& mountpoint)>;

// statvfs(3): total is the volume's blocks, free its free blocks (those
// reserved for the superuser included), used total minus free.
absl::StatusOr<DiskUsage> StatVolume(const std::string& mountpoint);

// How long the reader waits for the usage of one volume.
inline constexpr absl::Duration kUsageTimeLimit = absl::Seconds(2);

// Reads volume usage without letting a dead volume hold the caller: statvfs
// on a network file system whose server is gone, or on a FUSE mount whose
// daemon hangs, can block for minutes and cannot be interrupted. Each mount
// point is a key of platform::BoundedReads ("usage of <mount point>"): the
// caller waits at most `limit`, one read of a mount point runs at a time,
// and while it hangs later callers fail at once. Safe for concurrent use;
// helper threads may outlive the object.
class BoundedVolumeReader {
 public:
  BoundedVolumeReader(VolumeReader read, absl::Duration limit);
  BoundedVolumeReader(const BoundedVolumeReader&) = delete;
  BoundedVolumeReader& operator=(const BoundedVolumeReader&) = delete;

  absl::StatusOr<DiskUsage> Read(const std::string& mountpoint);

 private:
  const VolumeReader read_;
  const absl::Duration limit_;
  platform::BoundedReads reads_;
};

// A file of /proc read whole at each reading through one descriptor kept
// open: a procfs file makes its content afresh whenever it is read from
// offset 0 (pread), so the open and close of every reading are saved. A file
// on any other file system (a prepared root in tests, a file replaced by
// rename) is opened and closed at each reading. When a read through the
// kept descriptor fails, the descriptor is closed and the file read the
// plain way; the next reading opens it again. Safe for concurrent use:
// readings of one file take turns on its descriptor.
class ProcFile {
 public:
  explicit ProcFile(std::string path);
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;
  ~ProcFile();

  // The whole file; errors name the path ("open /proc/...: ...").
  absl::StatusOr<std::string> Read();

 private:
  const std::string path_;
  std::mutex mu_;
  int fd_ = -1;              // guarded by mu_; the kept descriptor
  size_t size_hint_ = 4096;  // guarded by mu_; the size last read
};

// A reader that takes /proc and /etc under `root` ("" for the real ones); the
// system calls (uname, statvfs) always see the real host. Takes its first CPU
// reference now. The /proc files a firing reads (stat, meminfo, loadavg,
// net/dev, net/sockstat{,6}, diskstats, self/mountinfo) are ProcFiles, each
// read once per call: MemoryAndSwap reads meminfo once, Disks reads
// mountinfo and diskstats once. Partitions(all) gives
// DiskPartitions(mountinfo, all); Usage reads through a BoundedVolumeReader
// with kUsageTimeLimit.
std::unique_ptr<HostReader> NewProcHostReader(std::string root);

}  // namespace monitor::host::procfs

#endif  // MONITOR_PLATFORM_LINUX_HOST_PROC_H_
