// The Linux host reader: /proc, /etc/os-release, uname and statvfs.
#include "platform/linux/host_proc.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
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

// Reads a whole open file from its start, with pread, so that no file
// offset is shared. /proc files report no size, so read to the end;
// `size_hint` (the size last seen) lets most readings take one call.
absl::StatusOr<std::string> ReadFrom(int fd, const std::string& path,
                                     size_t size_hint) {
  // The kilobyte beyond the hint gives a file that has grown a little room without a resize, and
  // it keeps the buffer from ever being empty, so doubling it works even with a hint of 0.
  std::string text(size_hint + 1024, '\0');
  size_t used = 0;
  for (;;) {
    // A full buffer must grow before the next call: a pread of zero bytes returns 0 and would pass
    // for the end of the file, cutting the text short. A hint of 4096 starts with 5120 bytes and
    // goes to 10240.
    if (used == text.size()) text.resize(text.size() * 2);
    ssize_t n = ::pread(fd, text.data() + used, text.size() - used,
                        static_cast<off_t>(used));
    // Nothing was read, so `used` still holds the right offset and the same call is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return absl::ErrnoToStatus(errno, "read " + path);
    // A count shorter than asked does not mean the end of the file; only 0 does.
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // Drops the unused NUL bytes, which the parsers would otherwise see as text. An empty file gives
  // an empty string, not an error.
  text.resize(used);
  return text;
}

// Opens, reads and closes a file.
absl::StatusOr<std::string> ReadText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open " + path);
  absl::StatusOr<std::string> text = ReadFrom(fd, path, 4096);
  ::close(fd);
  return text;
}

// Asks about the open descriptor, not the path, so the answer holds for the very file that will be
// read. A failing fstatfs counts as no, which merely costs an open and a close at each reading.
bool OnProcfs(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

ProcFile::ProcFile(std::string path) : path_(std::move(path)) {}

ProcFile::~ProcFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The lock is held through the whole reading, because a failure in one caller closes the
// descriptor that another would be using.
absl::StatusOr<std::string> ProcFile::Read() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return absl::ErrnoToStatus(errno, "open " + path_);
    // Elsewhere a kept descriptor would go on showing the old file after a rename put a new one in
    // its place. fd_ stays -1 here, so the next call opens the path again.
    if (!OnProcfs(fd)) {
      absl::StatusOr<std::string> text = ReadFrom(fd, path_, size_hint_);
      ::close(fd);
      return text;
    }
    fd_ = fd;
  }
  absl::StatusOr<std::string> text = ReadFrom(fd_, path_, size_hint_);
  if (!text.ok()) {
    // The file may have gone away under the descriptor (a process's files
    // once it has ended); try it afresh, and keep no descriptor meanwhile.
    ::close(fd_);
    // Cleared at once so that neither the destructor nor a later call closes or reads this number,
    // which the system may have given to another file by then.
    fd_ = -1;
    return ReadText(path_);
  }
  // Sizes the next buffer: after a text of 6000 bytes it starts at 7024.
  size_hint_ = text->size();
  return text;
}

namespace {

// Joins files to parsers: each method reads its text, passes on a read error unchanged and leaves
// the meaning to a parser. Texts wanted repeatedly have a ProcFile member; os-release and cpuinfo
// are opened anew by ReadText. The CPU reference is the one value kept between calls.
class ProcHostReader final : public HostReader {
 public:
  explicit ProcHostReader(std::string root)
      : root_(std::move(root)),
        stat_(Path("/proc/stat")),
        meminfo_(Path("/proc/meminfo")),
        loadavg_(Path("/proc/loadavg")),
        sockstat_(Path("/proc/net/sockstat")),
        sockstat6_(Path("/proc/net/sockstat6")),
        net_dev_(Path("/proc/net/dev")),
        diskstats_(Path("/proc/diskstats")),
        mountinfo_(Path("/proc/self/mountinfo")) {
    // A failure here is not reported: previous_cpu_ stays empty and the first CpuBusyPercent that
    // can read the file sets the reference instead.
    absl::StatusOr<CpuTimes> times = ReadCpuTimes();
    if (times.ok()) previous_cpu_ = *times;
  }

  // Measures from the previous successful call, or from construction, so the caller's own rhythm
  // sets the interval. If total goes from 1000 to 1200 ticks and idle from 800 to 900, 100 of 200
  // ticks were busy: 50 percent.
  absl::StatusOr<double> CpuBusyPercent() override {
    // Read under the lock so that overlapping callers measure one after the
    // other, never both from the same reference.
    std::lock_guard<std::mutex> lock(cpu_mu_);
    absl::StatusOr<CpuTimes> now = ReadCpuTimes();
    // The old reference stays, so the next good reading covers the longer time.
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
    absl::StatusOr<std::string> v4 = sockstat_.Read();
    if (!v4.ok()) return v4.status();
    absl::StatusOr<std::string> v6 = sockstat6_.Read();
    // A missing file (ENOENT) arrives as NotFound and is accepted; other errors are returned,
    // since leaving out the IPv6 sockets would give a count that is too low.
    if (!v6.ok() && !absl::IsNotFound(v6.status())) return v6.status();
    // Without IPv6 in the kernel there is no sockstat6, and no IPv6 socket.
    return CountSockets(
        *v4, v6.ok() ? std::optional<std::string_view>(*v6) : std::nullopt);
  }

  absl::StatusOr<LoadAverages> LoadAvg() override {
    absl::StatusOr<std::string> text = loadavg_.Read();
    if (!text.ok()) return text.status();
    return ParseLoadAvg(*text);
  }

  absl::StatusOr<MemoryStats> Memory() override {
    absl::StatusOr<std::string> text = meminfo_.Read();
    if (!text.ok()) return text.status();
    return ParseMemory(*text);
  }

  absl::StatusOr<SwapStats> Swap() override {
    absl::StatusOr<std::string> text = meminfo_.Read();
    if (!text.ok()) return text.status();
    return ParseSwap(*text);
  }

  // Both results come from one text and so describe the same moment, which separate calls of
  // Memory and Swap cannot promise. A read error fills both halves, while a parse error spoils
  // only its own.
  MemoryReading MemoryAndSwap() override {
    absl::StatusOr<std::string> text = meminfo_.Read();
    if (!text.ok()) return {text.status(), text.status()};
    return {ParseMemory(*text), ParseSwap(*text)};
  }

  absl::StatusOr<HostInfo> Info() override {
    struct utsname names;
    if (::uname(&names) != 0) return absl::ErrnoToStatus(errno, "uname");
    // os-release(5): /etc/os-release, else the vendor's copy.
    absl::StatusOr<std::string> text = ReadText(Path("/etc/os-release"));
    if (!text.ok()) {
      absl::StatusOr<std::string> vendor =
          ReadText(Path("/usr/lib/os-release"));
      // When neither copy can be read, the error returned is the one for /etc/os-release.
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
    // Zero means the text names no cores, so it is reported as an error and not as a count. The
    // logical count has been returned before this and does not depend on core ids.
    if (counts->physical == 0) {
      return absl::NotFoundError("no core id in /proc/cpuinfo");
    }
    return counts->physical;
  }

  absl::StatusOr<std::vector<Partition>> Partitions(bool all) override {
    absl::StatusOr<std::string> text = mountinfo_.Read();
    if (!text.ok()) return text.status();
    return DiskPartitions(*text, /*with_network=*/all);
  }

  absl::StatusOr<DiskUsage> Usage(const std::string& mountpoint) override {
    return volumes_.Read(mountpoint);
  }

  absl::StatusOr<std::map<std::string, DiskIoCounters>> DiskIo() override {
    absl::StatusOr<std::vector<MountEntry>> mounts = Mounts();
    if (!mounts.ok()) return mounts.status();
    return DiskIoOf(*mounts);
  }

  // One parse of the mounts serves both halves, so partitions and counters refer to the same mount
  // table. If only diskstats fails, the partitions are still returned.
  DiskReading Disks(bool all) override {
    absl::StatusOr<std::vector<MountEntry>> mounts = Mounts();
    if (!mounts.ok()) return {mounts.status(), mounts.status()};
    return {DiskPartitions(*mounts, /*with_network=*/all), DiskIoOf(*mounts)};
  }

  absl::StatusOr<std::vector<NetIoCounters>> NetIo() override {
    absl::StatusOr<std::string> text = net_dev_.Read();
    if (!text.ok()) return text.status();
    return ParseNetDev(*text);
  }

 private:
  // Plain joining, as the paths begin with a slash: "/tmp/r" gives "/tmp/r/proc/stat", and ""
  // gives the real path.
  std::string Path(std::string_view path) const {
    return root_ + std::string(path);
  }

  absl::StatusOr<CpuTimes> ReadCpuTimes() {
    absl::StatusOr<std::string> text = stat_.Read();
    if (!text.ok()) return text.status();
    return ParseProcStat(*text);
  }

  absl::StatusOr<std::vector<MountEntry>> Mounts() {
    absl::StatusOr<std::string> text = mountinfo_.Read();
    if (!text.ok()) return text.status();
    return ParseMountInfo(*text);
  }

  absl::StatusOr<std::map<std::string, DiskIoCounters>> DiskIoOf(
      const std::vector<MountEntry>& mounts) {
    absl::StatusOr<std::string> text = diskstats_.Read();
    if (!text.ok()) return text.status();
    absl::StatusOr<std::map<DeviceNumber, DiskIoCounters>> disks =
        ParseDiskstats(*text);
    if (!disks.ok()) return disks.status();
    return DiskIoByMountpoint(mounts, *disks);
  }

  // Must stay the first member: members are initialised in the order they are declared, and Path
  // reads root_ to build each ProcFile.
  const std::string root_;
  ProcFile stat_;
  ProcFile meminfo_;
  ProcFile loadavg_;
  ProcFile sockstat_;
  ProcFile sockstat6_;
  ProcFile net_dev_;
  ProcFile diskstats_;
  ProcFile mountinfo_;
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
