// The Linux host reader: /proc, /etc/os-release, uname and statvfs.
#include "platform/linux/host_proc.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "platform/host.h"

namespace monitor::host {
namespace procfs {
namespace {

// Reads a whole file. /proc files report no size, so read to the end.
absl::StatusOr<std::string> ReadText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open " + path);
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      absl::Status status = absl::ErrnoToStatus(errno, "read " + path);
      ::close(fd);
      return status;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

class ProcHostReader final : public HostReader {
 public:
  explicit ProcHostReader(std::string root) : root_(std::move(root)) {
    absl::StatusOr<CpuTimes> times = ReadCpuTimes();
    if (times.ok()) previous_cpu_ = *times;
  }

  absl::StatusOr<double> CpuBusyPercent() override {
    // Read under the lock so that overlapping callers measure one after the
    // other, never both from the same reference.
    std::lock_guard<std::mutex> lock(cpu_mu_);
    absl::StatusOr<CpuTimes> now = ReadCpuTimes();
    if (!now.ok()) return now.status();
    if (!previous_cpu_) {
      previous_cpu_ = *now;
      return absl::FailedPreconditionError(
          "no earlier CPU reading to measure from");
    }
    double percent = BusyPercent(*previous_cpu_, *now);
    previous_cpu_ = *now;
    return percent;
  }

  absl::StatusOr<uint64_t> SocketCount() override {
    absl::StatusOr<std::string> v4 = ReadText(Path("/proc/net/sockstat"));
    if (!v4.ok()) return v4.status();
    absl::StatusOr<std::string> v6 = ReadText(Path("/proc/net/sockstat6"));
    if (!v6.ok() && !absl::IsNotFound(v6.status())) return v6.status();
    // Without IPv6 in the kernel there is no sockstat6, and no IPv6 socket.
    return CountSockets(
        *v4, v6.ok() ? std::optional<std::string_view>(*v6) : std::nullopt);
  }

  absl::StatusOr<LoadAverages> LoadAvg() override {
    absl::StatusOr<std::string> text = ReadText(Path("/proc/loadavg"));
    if (!text.ok()) return text.status();
    return ParseLoadAvg(*text);
  }

  absl::StatusOr<MemoryStats> Memory() override {
    absl::StatusOr<std::string> text = ReadText(Path("/proc/meminfo"));
    if (!text.ok()) return text.status();
    return ParseMemory(*text);
  }

  absl::StatusOr<SwapStats> Swap() override {
    absl::StatusOr<std::string> text = ReadText(Path("/proc/meminfo"));
    if (!text.ok()) return text.status();
    return ParseSwap(*text);
  }

  absl::StatusOr<HostInfo> Info() override {
    struct utsname names;
    if (::uname(&names) != 0) return absl::ErrnoToStatus(errno, "uname");
    // os-release(5): /etc/os-release, else the vendor's copy.
    absl::StatusOr<std::string> text = ReadText(Path("/etc/os-release"));
    if (!text.ok()) {
      absl::StatusOr<std::string> vendor =
          ReadText(Path("/usr/lib/os-release"));
      if (!vendor.ok()) return text.status();
      text = std::move(vendor);
    }
    absl::StatusOr<OsRelease> release = ParseOsRelease(*text);
    if (!release.ok()) return release.status();
    HostInfo info;
    info.hostname = names.nodename;
    info.os = "linux";
    info.platform = release->id;
    // A distribution that names no parent (Debian, Fedora) is its own family.
    info.platform_family =
        release->id_like.empty() ? release->id : release->id_like;
    info.platform_version = release->version_id;
    info.kernel_version = names.release;
    return info;
  }

  absl::StatusOr<int> CpuCount(bool logical) override {
    absl::StatusOr<std::string> text = ReadText(Path("/proc/cpuinfo"));
    if (!text.ok()) return text.status();
    absl::StatusOr<CpuCounts> counts = ParseCpuInfo(*text);
    if (!counts.ok()) return counts.status();
    if (logical) return counts->logical;
    if (counts->physical == 0) {
      return absl::NotFoundError("no core id in /proc/cpuinfo");
    }
    return counts->physical;
  }

  absl::StatusOr<std::vector<Partition>> Partitions(bool all) override {
    absl::StatusOr<std::string> text = ReadText(Path("/proc/self/mountinfo"));
    if (!text.ok()) return text.status();
    return DiskPartitions(*text, /*with_network=*/all);
  }

  absl::StatusOr<DiskUsage> Usage(const std::string& mountpoint) override {
    return volumes_.Read(mountpoint);
  }

  absl::StatusOr<std::map<std::string, DiskIoCounters>> DiskIo() override {
    absl::StatusOr<std::vector<MountEntry>> mounts = Mounts();
    if (!mounts.ok()) return mounts.status();
    absl::StatusOr<std::string> text = ReadText(Path("/proc/diskstats"));
    if (!text.ok()) return text.status();
    absl::StatusOr<std::map<DeviceNumber, DiskIoCounters>> disks =
        ParseDiskstats(*text);
    if (!disks.ok()) return disks.status();
    return DiskIoByMountpoint(*mounts, *disks);
  }

  absl::StatusOr<std::vector<NetIoCounters>> NetIo() override {
    absl::StatusOr<std::string> text = ReadText(Path("/proc/net/dev"));
    if (!text.ok()) return text.status();
    return ParseNetDev(*text);
  }

 private:
  std::string Path(std::string_view path) const {
    return root_ + std::string(path);
  }

  absl::StatusOr<CpuTimes> ReadCpuTimes() const {
    absl::StatusOr<std::string> text = ReadText(Path("/proc/stat"));
    if (!text.ok()) return text.status();
    return ParseProcStat(*text);
  }

  absl::StatusOr<std::vector<MountEntry>> Mounts() const {
    absl::StatusOr<std::string> text = ReadText(Path("/proc/self/mountinfo"));
    if (!text.ok()) return text.status();
    return ParseMountInfo(*text);
  }

  const std::string root_;
  BoundedVolumeReader volumes_{StatVolume, kUsageTimeLimit};
  std::mutex cpu_mu_;
  std::optional<CpuTimes> previous_cpu_;  // guarded by cpu_mu_
};

}  // namespace

std::unique_ptr<HostReader> NewProcHostReader(std::string root) {
  return std::make_unique<ProcHostReader>(std::move(root));
}

}  // namespace procfs

std::unique_ptr<HostReader> NewSystemHostReader() {
  return procfs::NewProcHostReader("");
}

}  // namespace monitor::host
