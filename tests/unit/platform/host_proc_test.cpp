// The Linux reader: over a prepared root (missing and changing sources) and
// over the real host.
#include "platform/linux/host_proc.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_facts.h"
#include "platform/host.h"
#include "temp_dir.h"

namespace monitor::host {
namespace {

using ::monitor::testing::MemTotalBytes;
using ::monitor::testing::TempDir;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;

// This host's reader, made once for the whole test program (the CPU figure
// measures from the previous reading on the same reader).
HostReader& SystemHost() {
  static HostReader* const reader = NewSystemHostReader().release();
  return *reader;
}

// A stand-in for the file system root: files are named by their absolute
// paths on a real host ("/proc/stat") and land under a temporary directory.
class TempRoot {
 public:
  const std::string& path() const { return dir_.path(); }
  void Write(const std::string& absolute, const std::string& text) const {
    dir_.Write(absolute.substr(1), text);
  }

 private:
  TempDir dir_;
};

TEST(ProcHostReaderTest, MissingSourcesAreErrorsNamingTheFile) {
  TempRoot root;
  std::unique_ptr<HostReader> reader = procfs::NewProcHostReader(root.path());
  struct Case {
    const char* what;
    absl::Status status;
    const char* file;
  } cases[] = {
      {"cpu", reader->CpuBusyPercent().status(), "/proc/stat"},
      {"sockets", reader->SocketCount().status(), "/proc/net/sockstat"},
      {"load", reader->LoadAvg().status(), "/proc/loadavg"},
      {"memory", reader->Memory().status(), "/proc/meminfo"},
      {"swap", reader->Swap().status(), "/proc/meminfo"},
      {"info", reader->Info().status(), "/etc/os-release"},
      {"physical", reader->CpuCount(false).status(), "/proc/cpuinfo"},
      {"logical", reader->CpuCount(true).status(), "/proc/cpuinfo"},
      {"partitions", reader->Partitions(true).status(), "/proc/self/mountinfo"},
      {"disk io", reader->DiskIo().status(), "/proc/self/mountinfo"},
      {"net io", reader->NetIo().status(), "/proc/net/dev"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.status.ok()) << c.what;
    EXPECT_THAT(c.status.message(), HasSubstr(c.file)) << c.what;
  }
  EXPECT_FALSE(reader->Usage(root.path() + "/no/such/dir").ok());
}

TEST(ProcHostReaderTest, CpuMeasuresFromThePreviousReading) {
  TempRoot root;
  root.Write("/proc/stat", "cpu  1000 0 0 800 0 0 0 0 0 0\n");
  std::unique_ptr<HostReader> reader = procfs::NewProcHostReader(root.path());
  // The reference was taken when the reader was made.
  root.Write("/proc/stat", "cpu  1500 0 0 1300 0 0 0 0 0 0\n");
  absl::StatusOr<double> busy = reader->CpuBusyPercent();
  ASSERT_TRUE(busy.ok()) << busy.status();
  EXPECT_DOUBLE_EQ(*busy, 50.0);
  root.Write("/proc/stat", "cpu  1600 0 0 1600 0 100 0 0 0 0\n");
  busy = reader->CpuBusyPercent();
  ASSERT_TRUE(busy.ok()) << busy.status();
  EXPECT_DOUBLE_EQ(*busy, 40.0);  // 500 ticks, 300 idle
}

TEST(ProcHostReaderTest, CpuWithoutAReferenceTakesOneAndFailsOnce) {
  TempRoot root;
  std::unique_ptr<HostReader> reader = procfs::NewProcHostReader(root.path());
  root.Write("/proc/stat", "cpu  1000 0 0 800 0 0 0 0 0 0\n");
  EXPECT_FALSE(reader->CpuBusyPercent().ok());
  root.Write("/proc/stat", "cpu  1100 0 0 800 0 0 0 0 0 0\n");
  absl::StatusOr<double> busy = reader->CpuBusyPercent();
  ASSERT_TRUE(busy.ok()) << busy.status();
  EXPECT_DOUBLE_EQ(*busy, 100.0);
}

TEST(ProcHostReaderTest, SocketsWithoutIpv6AndMalformedSources) {
  TempRoot root;
  std::unique_ptr<HostReader> reader = procfs::NewProcHostReader(root.path());
  root.Write("/proc/net/sockstat",
             "TCP: inuse 5 orphan 0 tw 2 alloc 5 mem 0\nUDP: inuse 1 mem 0\n");
  absl::StatusOr<uint64_t> n = reader->SocketCount();
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(*n, 8u);
  root.Write("/proc/net/sockstat6", "TCP6: inuse 3\nUDP6: inuse 1\n");
  n = reader->SocketCount();
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(*n, 12u);
  root.Write("/proc/net/sockstat6", "garbage\n");
  EXPECT_FALSE(reader->SocketCount().ok());
}

TEST(ProcHostReaderTest, HostInfoFromOsReleaseAndUname) {
  TempRoot root;
  std::unique_ptr<HostReader> reader = procfs::NewProcHostReader(root.path());
  // Only the vendor's copy is present.
  root.Write("/usr/lib/os-release",
             "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n");
  absl::StatusOr<HostInfo> info = reader->Info();
  ASSERT_TRUE(info.ok()) << info.status();
  struct utsname names;
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(info->hostname, names.nodename);
  EXPECT_EQ(info->os, "linux");
  EXPECT_EQ(info->platform, "ubuntu");
  EXPECT_EQ(info->platform_family, "debian");
  EXPECT_EQ(info->platform_version, "22.04");
  EXPECT_EQ(info->kernel_version, names.release);
  // /etc/os-release wins; a distribution without ID_LIKE is its own family.
  root.Write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  info = reader->Info();
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_EQ(info->platform, "debian");
  EXPECT_EQ(info->platform_family, "debian");
  EXPECT_EQ(info->platform_version, "12");
}

TEST(ProcHostReaderTest, PhysicalCountNeedsCoreIds) {
  TempRoot root;
  std::unique_ptr<HostReader> reader = procfs::NewProcHostReader(root.path());
  root.Write("/proc/cpuinfo", "processor\t: 0\n\nprocessor\t: 1\n");
  absl::StatusOr<int> logical = reader->CpuCount(true);
  ASSERT_TRUE(logical.ok()) << logical.status();
  EXPECT_EQ(*logical, 2);
  EXPECT_FALSE(reader->CpuCount(false).ok());
}

TEST(ProcHostReaderTest, PartitionsAreDisksAndWithAllNetworkVolumes) {
  TempRoot root;
  std::unique_ptr<HostReader> reader = procfs::NewProcHostReader(root.path());
  root.Write("/proc/self/mountinfo",
             "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
             "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
             "28 27 0:50 / /mnt/ssh rw - fuse.sshfs host:/ rw\n");
  absl::StatusOr<std::vector<Partition>> all = reader->Partitions(true);
  ASSERT_TRUE(all.ok()) << all.status();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].mountpoint, "/mnt/ssh");
  absl::StatusOr<std::vector<Partition>> devices = reader->Partitions(false);
  ASSERT_TRUE(devices.ok()) << devices.status();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].device, "/dev/vda");
  EXPECT_EQ((*devices)[0].mountpoint, "/");
  EXPECT_EQ((*devices)[0].fstype, "ext4");
  EXPECT_EQ((*devices)[0].options, "rw,relatime");
}

// --- The real host. ---

TEST(SystemHostTest, FiguresMatchTheHost) {
  HostReader& host = SystemHost();
  absl::StatusOr<double> busy = host.CpuBusyPercent();  // reference: start
  ASSERT_TRUE(busy.ok()) << busy.status();
  EXPECT_GE(*busy, 0.0);
  EXPECT_LE(*busy, 100.0);

  absl::StatusOr<MemoryStats> memory = host.Memory();
  ASSERT_TRUE(memory.ok()) << memory.status();
  EXPECT_EQ(memory->total, MemTotalBytes());
  EXPECT_EQ(memory->used + memory->free, memory->total);
  absl::StatusOr<SwapStats> swap = host.Swap();
  ASSERT_TRUE(swap.ok()) << swap.status();
  EXPECT_EQ(swap->used + swap->free, swap->total);

  absl::StatusOr<LoadAverages> load = host.LoadAvg();
  ASSERT_TRUE(load.ok()) << load.status();
  EXPECT_GE(load->load1, 0.0);

  absl::StatusOr<int> logical = host.CpuCount(true);
  ASSERT_TRUE(logical.ok()) << logical.status();
  EXPECT_EQ(*logical, ::sysconf(_SC_NPROCESSORS_ONLN));
  absl::StatusOr<int> physical = host.CpuCount(false);
  if (physical.ok()) {  // some architectures name no cores in /proc/cpuinfo
    EXPECT_GE(*physical, 1);
    EXPECT_LE(*physical, *logical);
  }

  absl::StatusOr<HostInfo> info = host.Info();
  ASSERT_TRUE(info.ok()) << info.status();
  char hostname[256] = {};
  ASSERT_EQ(::gethostname(hostname, sizeof hostname - 1), 0);
  EXPECT_EQ(info->hostname, hostname);
  EXPECT_EQ(info->os, "linux");
  EXPECT_FALSE(info->platform.empty());
  EXPECT_FALSE(info->kernel_version.empty());
}

TEST(SystemHostTest, DisksAndInterfaces) {
  HostReader& host = SystemHost();
  absl::StatusOr<std::vector<Partition>> partitions = host.Partitions(true);
  ASSERT_TRUE(partitions.ok()) << partitions.status();
  EXPECT_THAT(*partitions, Contains(Field(&Partition::mountpoint, "/")));
  absl::StatusOr<DiskUsage> usage = host.Usage("/");
  ASSERT_TRUE(usage.ok()) << usage.status();
  EXPECT_GT(usage->total, 0u);
  EXPECT_EQ(usage->used + usage->free, usage->total);
  absl::StatusOr<std::map<std::string, DiskIoCounters>> io = host.DiskIo();
  ASSERT_TRUE(io.ok()) << io.status();
  for (const auto& [mountpoint, counters] : *io) {
    EXPECT_THAT(*partitions,
                Contains(Field(&Partition::mountpoint, mountpoint)));
  }
  absl::StatusOr<std::vector<NetIoCounters>> nics = host.NetIo();
  ASSERT_TRUE(nics.ok()) << nics.status();
  EXPECT_THAT(*nics, Contains(Field(&NetIoCounters::name, "lo")));
}

// Sockets opened on loopback, closed when it goes.
class Sockets {
 public:
  ~Sockets() {
    for (int fd : fds_) ::close(fd);
  }
  int Add(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  void CloseAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  // A listener and `n` connections to it (2n + 1 sockets); false on failure.
  bool TcpPairs(int family, int n) {
    int listener = Add(::socket(family, SOCK_STREAM, 0));
    sockaddr_storage addr = Loopback(family);
    socklen_t len = sizeof addr;
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), Size(family)) !=
            0 ||
        ::listen(listener, n) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) !=
            0) {
      return false;
    }
    for (int i = 0; i < n; ++i) {
      int client = Add(::socket(family, SOCK_STREAM, 0));
      if (client < 0 ||
          ::connect(client, reinterpret_cast<sockaddr*>(&addr), Size(family)) !=
              0 ||
          Add(::accept(listener, nullptr, nullptr)) < 0) {
        return false;
      }
    }
    return true;
  }

  bool Udp(int family, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = Add(::socket(family, SOCK_DGRAM, 0));
      sockaddr_storage addr = Loopback(family);
      if (fd < 0 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&addr), Size(family)) != 0) {
        return false;
      }
    }
    return true;
  }

 private:
  static sockaddr_storage Loopback(int family) {
    sockaddr_storage addr = {};
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
    }
    return addr;
  }
  static socklen_t Size(int family) {
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }
  std::vector<int> fds_;
};

uint64_t SocketCountNow() {
  absl::StatusOr<uint64_t> n = SystemHost().SocketCount();
  EXPECT_TRUE(n.ok()) << n.status();
  return n.value_or(0);
}

TEST(SystemHostTest, CountsTcpAndUdpOfBothFamiliesInEveryState) {
  const uint64_t before = SocketCountNow();
  Sockets sockets;
  ASSERT_TRUE(sockets.TcpPairs(AF_INET, 100));
  ASSERT_TRUE(sockets.Udp(AF_INET, 50));
  Sockets sockets6;
  if (!sockets6.TcpPairs(AF_INET6, 50) || !sockets6.Udp(AF_INET6, 50)) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  // 201 + 50 over IPv4, 101 + 50 over IPv6. Other processes may open or close
  // a few sockets meanwhile, hence the margin.
  const uint64_t opened = SocketCountNow();
  EXPECT_GE(opened, before + 402 - 40);
  EXPECT_LE(opened, before + 402 + 200);

  // Closing the connecting ends first leaves them in time-wait, where they
  // still count: 100 + 50 of them.
  sockets.CloseAll();
  sockets6.CloseAll();
  EXPECT_GE(SocketCountNow(), before + 150 - 40);
}

}  // namespace
}  // namespace monitor::host
