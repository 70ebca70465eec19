// The host metrics reader: the figures the metric samplers send, read from the
// operating system. One implementation per platform (linux/host_*.cpp,
// windows/host_*.cpp); tests substitute a fake.
//
// Every operation returns a plain record, or an error whose message names the
// source that could not be read or understood. No operation throws.
#ifndef MONITOR_PLATFORM_HOST_H_
#define MONITOR_PLATFORM_HOST_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace monitor::host {

struct LoadAverages {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};

// Physical memory, in bytes. `free` is the memory available to new work
// without swapping; `used` is total minus free.
struct MemoryStats {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t used = 0;
};

// Swap, in bytes, with the platform's meaning: on Linux the swap devices
// (used is total minus free); on Windows the commit limit and charge.
struct SwapStats {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t used = 0;
};

struct HostInfo {
  std::string hostname;
  std::string os;  // "linux", "windows"
  std::string platform;
  std::string platform_family;
  std::string platform_version;
  std::string kernel_version;
};

struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
  std::string options;  // comma-separated, as the platform gives them
};

// Size of the volume at a mount point, in bytes; used is total minus free.
struct DiskUsage {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t used = 0;
};

// Cumulative I/O counters of one disk. Times are whole seconds spent on
// reads and writes.
struct DiskIoCounters {
  uint64_t read_count = 0;
  uint64_t write_count = 0;
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  uint64_t read_time = 0;
  uint64_t write_time = 0;
};

// Cumulative counters of one network interface.
struct NetIoCounters {
  std::string name;
  uint64_t bytes_sent = 0;
  uint64_t bytes_recv = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_recv = 0;
};

// Memory and swap from one look at the system, each with its own error.
struct MemoryReading {
  absl::StatusOr<MemoryStats> memory;
  absl::StatusOr<SwapStats> swap;
};

// The disks and their I/O counters from one look at the mounts: what
// Partitions and DiskIo give.
struct DiskReading {
  absl::StatusOr<std::vector<Partition>> partitions;
  absl::StatusOr<std::map<std::string, DiskIoCounters>> io;
};

// The reader. Implementations are safe for concurrent use.
class HostReader {
 public:
  HostReader() = default;
  HostReader(const HostReader&) = delete;
  HostReader& operator=(const HostReader&) = delete;
  virtual ~HostReader() = default;

  // Busy percentage of all CPUs together (0 to 100) since the previous call
  // on this reader; the first reference is taken when the reader is created
  // (for the system reader: when the agent starts, see NewSystemHostReader).
  // Overlapping calls are serialised: the later one measures from the
  // earlier one.
  virtual absl::StatusOr<double> CpuBusyPercent() = 0;

  // Number of TCP and UDP sockets over IPv4 and IPv6 on the host, TCP in
  // every state (listening and time-wait included).
  virtual absl::StatusOr<uint64_t> SocketCount() = 0;

  virtual absl::StatusOr<LoadAverages> LoadAvg() = 0;
  virtual absl::StatusOr<MemoryStats> Memory() = 0;
  virtual absl::StatusOr<SwapStats> Swap() = 0;
  virtual absl::StatusOr<HostInfo> Info() = 0;

  // Physical cores when `logical` is false, logical CPUs when it is true.
  virtual absl::StatusOr<int> CpuCount(bool logical) = 0;

  // The mounted disks, one entry per volume: those on a local device and,
  // with `all`, network volumes too; never memory or pseudo file systems.
  // What counts as a disk is the platform's (see its reader).
  virtual absl::StatusOr<std::vector<Partition>> Partitions(bool all) = 0;

  // Usage of the volume mounted at `mountpoint`. Returns within a few
  // seconds even when the volume does not answer (then with an error).
  virtual absl::StatusOr<DiskUsage> Usage(const std::string& mountpoint) = 0;

  // I/O counters of every disk that backs a mounted partition, keyed by the
  // partition's mount point (the names Partitions gives), so that a caller
  // can look a partition's counters up by its mount point.
  virtual absl::StatusOr<std::map<std::string, DiskIoCounters>> DiskIo() = 0;

  // Counters of every network interface, in the platform's order.
  virtual absl::StatusOr<std::vector<NetIoCounters>> NetIo() = 0;

  // Memory() and Swap() together. A reader whose two come from one source
  // reads it once (Linux: /proc/meminfo).
  virtual MemoryReading MemoryAndSwap() { return {Memory(), Swap()}; }

  // Partitions(all) and DiskIo() together. A reader that finds both in the
  // mount table reads it once (Linux: /proc/self/mountinfo).
  virtual DiskReading Disks(bool all) { return {Partitions(all), DiskIo()}; }
};

// A reader of this host. Its first CPU reference is taken now, so the agent's
// start-up makes it first thing (on Windows the load estimate, one per
// process, starts sampling with the first reader), while a process that
// only runs a control verb reads nothing. Never null.
std::unique_ptr<HostReader> NewSystemHostReader();

}  // namespace monitor::host

#endif  // MONITOR_PLATFORM_HOST_H_
