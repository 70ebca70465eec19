// The Win32 host reader's pieces: the raw readings (Win32 calls that may
// block, as wine's did for tens of seconds or for good) and the reader that
// runs each of them through platform::BoundedReads with a time limit. The
// raw readings are parameters so that tests can put a reading that hangs in
// the place of one. No Win32 types here.
#ifndef MONITOR_PLATFORM_WINDOWS_HOST_WIN32_H_
#define MONITOR_PLATFORM_WINDOWS_HOST_WIN32_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/host.h"

namespace monitor::host::win32 {

// Idle and total (kernel, which includes idle, plus user) time of all CPUs
// together, in 100-nanosecond units since boot.
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};

struct CpuCounts {
  int cores = 0;
  int logical = 0;
};

// What the root of a lettered drive says about itself.
enum class DriveKind { kOther, kRemovable, kFixed, kRemote, kCdRom };
struct DriveVolume {
  DriveKind kind = DriveKind::kOther;
  std::string fstype;   // empty for kOther, whose volume is not read
  std::string options;  // "rw" or "ro", then ",compress" when compressed
};

// The raw readings. Each is called on a helper thread and may outlive the
// reader, so each must own what it uses. Drive names are "C:".
struct Sources {
  std::function<absl::StatusOr<CpuTimes>()> cpu_times;
  std::function<absl::StatusOr<uint64_t>()> socket_count;
  std::function<absl::StatusOr<LoadAverages>()> load;
  std::function<absl::StatusOr<MemoryStats>()> memory;
  std::function<absl::StatusOr<SwapStats>()> swap;
  std::function<absl::StatusOr<HostInfo>()> info;
  std::function<absl::StatusOr<CpuCounts>()> cpu_counts;
  std::function<absl::StatusOr<std::vector<std::string>>()> drives;
  std::function<absl::StatusOr<DriveVolume>(const std::string& drive)> volume;
  std::function<absl::StatusOr<DiskUsage>(const std::string& drive)> usage;
  std::function<absl::StatusOr<std::map<std::string, DiskIoCounters>>()>
      disk_io;
  std::function<absl::StatusOr<std::vector<NetIoCounters>>()> net_io;
};

// The readings of this host through the Win32 API.
Sources SystemSources();

// How long a caller waits for each reading. On a sound host each answers in
// milliseconds; the limits leave room for a loaded one. A firing reads one
// sample's readings one after the other, so each sample's limits together
// stay well inside the 10 s the server call that follows may take:
//   basic 1 + 3 + 1 s, memory 1 + 2 s, system information 2 + 1 + 1 s,
//   network 3 s, disk 1 + 2 (all drives side by side) + 2 s, plus 2 s for
//   each listed drive whose usage does not answer (once: while its reading
//   hangs, later callers fail at once).
// GetSystemTimes, GlobalMemoryStatusEx and the CPU topology are plain
// queries of kernel state: 1 s. The load average is a copy of the
// background estimate: 1 s.
inline constexpr absl::Duration kCpuTimesLimit = absl::Seconds(1);
inline constexpr absl::Duration kLoadLimit = absl::Seconds(1);
inline constexpr absl::Duration kMemoryLimit = absl::Seconds(1);
inline constexpr absl::Duration kCpuCountsLimit = absl::Seconds(1);
// The TCP and UDP tables of both families grow with the connections a busy
// server holds (tens of thousands), and wine's took over a minute: 3 s.
inline constexpr absl::Duration kSocketCountLimit = absl::Seconds(3);
// GetPerformanceInfo walks every process for its handle and thread counts:
// 2 s.
inline constexpr absl::Duration kSwapLimit = absl::Seconds(2);
// The host description reads the registry and the computer name: 2 s.
inline constexpr absl::Duration kInfoLimit = absl::Seconds(2);
// The list of drive letters comes from the mount manager, no drive is
// touched: 1 s.
inline constexpr absl::Duration kDriveListLimit = absl::Seconds(1);
// A drive's volume and usage go to the drive itself, and a network drive
// whose server does not answer can hold them for minutes: 2 s, as for a
// mount point on Linux.
inline constexpr absl::Duration kVolumeLimit = absl::Seconds(2);
inline constexpr absl::Duration kUsageLimit = absl::Seconds(2);
// The disk counters open each fixed drive and ask its driver: 2 s.
inline constexpr absl::Duration kDiskIoLimit = absl::Seconds(2);
// The interface table grows with virtual adapters and their filters, and
// wine's took over a minute: 3 s.
inline constexpr absl::Duration kNetIoLimit = absl::Seconds(3);

// A reader over `sources`. Takes its first CPU reference now.
//  - Every operation runs its reading through one platform::BoundedReads:
//    one reading of a kind at a time, shared by overlapping callers, and a
//    caller that has waited out the limit fails with a deadline error
//    ("GetIfTable2: no answer within 3s").
//  - Partitions reads the volumes of all drives side by side, each drive its
//    own reading ("volume of D:"); a drive whose volume does not answer in
//    time, or cannot be read, is not listed. Usage reads each drive on its
//    own ("usage of D:").
std::unique_ptr<HostReader> NewWin32HostReader(Sources sources);

}  // namespace monitor::host::win32

#endif  // MONITOR_PLATFORM_WINDOWS_HOST_WIN32_H_
