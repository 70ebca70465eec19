// The Linux reader: over a prepared root (missing and changing sources) and
// over the real host.
#include "platform/linux/host_proc.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
  // The pointer is released from its unique_ptr and never deleted, so no destructor runs at
  // program exit. The function-local static makes the reader at the first call, and tests later in
  // the program go on from the state earlier ones left in it.
  static HostReader* const reader = NewSystemHostReader().release();
  return *reader;
}

// A stand-in for the file system root: files are named by their absolute
// paths on a real host ("/proc/stat") and land under a temporary directory.
class TempRoot {
 public:
  const std::string& path() const { return dir_.path(); }
  void Write(const std::string& absolute, const std::string& text) const {
    // Dropping the leading slash turns "/proc/stat" into "proc/stat", a name relative to the
    // temporary directory. The argument must therefore start with a slash, or its first letter is
    // lost.
    dir_.Write(absolute.substr(1), text);
  }

 private:
  // Owns the directory. The tests declare the root before the reader, so the reader is destroyed
  // first and its files are still there until then.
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
      {"memory of both", reader->MemoryAndSwap().memory.status(),
       "/proc/meminfo"},
      {"swap of both", reader->MemoryAndSwap().swap.status(), "/proc/meminfo"},
      {"partitions of disks", reader->Disks(true).partitions.status(),
       "/proc/self/mountinfo"},
      {"io of disks", reader->Disks(true).io.status(), "/proc/self/mountinfo"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.status.ok()) << c.what;
    // A substring is enough, since the message may carry the temporary root in front of the file's
    // usual name.
    EXPECT_THAT(c.status.message(), HasSubstr(c.file)) << c.what;
  }
  // The path is passed in full, root included, so this holds whether or not the reader puts its
  // root before the volume's path.
  EXPECT_FALSE(reader->Usage(root.path() + "/no/such/dir").ok());
}

TEST(ProcHostReaderTest, CpuMeasuresFromThePreviousReading) {
  TempRoot root;
  // The fourth figure is idle time. This file has to exist before the reader is made, because
  // making the reader takes the reference: 1800 ticks in all, 800 of them idle.
  root.Write("/proc/stat", "cpu  1000 0 0 800 0 0 0 0 0 0\n");
  std::unique_ptr<HostReader> reader = procfs::NewProcHostReader(root.path());
  // The reference was taken when the reader was made.
  root.Write("/proc/stat", "cpu  1500 0 0 1300 0 0 0 0 0 0\n");
  absl::StatusOr<double> busy = reader->CpuBusyPercent();
  ASSERT_TRUE(busy.ok()) << busy.status();
  // The total went from 1800 to 2800 ticks and idle from 800 to 1300, so 500 of the 1000 new ticks
  // were busy.
  EXPECT_DOUBLE_EQ(*busy, 50.0);
  // Measured from the second reading, not from the first: user and irq time each grow by 100
  // ticks, and both count as busy, giving 200 of 500.
  root.Write("/proc/stat", "cpu  1600 0 0 1600 0 100 0 0 0 0\n");
  busy = reader->CpuBusyPercent();
  ASSERT_TRUE(busy.ok()) << busy.status();
  EXPECT_DOUBLE_EQ(*busy, 40.0);  // 500 ticks, 300 idle
}

TEST(ProcHostReaderTest, CpuWithoutAReferenceTakesOneAndFailsOnce) {
  TempRoot root;
  std::unique_ptr<HostReader> reader = procfs::NewProcHostReader(root.path());
  root.Write("/proc/stat", "cpu  1000 0 0 800 0 0 0 0 0 0\n");
  // No stat file existed when the reader was made, so there is nothing to measure from. The call
  // fails but keeps these figures as the reference; otherwise the next call would fail too.
  EXPECT_FALSE(reader->CpuBusyPercent().ok());
  root.Write("/proc/stat", "cpu  1100 0 0 800 0 0 0 0 0 0\n");
  absl::StatusOr<double> busy = reader->CpuBusyPercent();
  ASSERT_TRUE(busy.ok()) << busy.status();
  // All 100 ticks since the failed call are user time and idle stays at 800.
  EXPECT_DOUBLE_EQ(*busy, 100.0);
}

TEST(ProcHostReaderTest, SocketsWithoutIpv6AndMalformedSources) {
  TempRoot root;
  std::unique_ptr<HostReader> reader = procfs::NewProcHostReader(root.path());
  // No sockstat6 file is written yet, as on a host without IPv6, and that counts as zero sockets
  // instead of an error.
  root.Write("/proc/net/sockstat",
             "TCP: inuse 5 orphan 0 tw 2 alloc 5 mem 0\nUDP: inuse 1 mem 0\n");
  absl::StatusOr<uint64_t> n = reader->SocketCount();
  ASSERT_TRUE(n.ok()) << n.status();
  // 5 TCP sockets in use, 2 in time-wait and 1 UDP socket. The "alloc" figure is not added, as
  // that would give 13.
  EXPECT_EQ(*n, 8u);
  root.Write("/proc/net/sockstat6", "TCP6: inuse 3\nUDP6: inuse 1\n");
  n = reader->SocketCount();
  ASSERT_TRUE(n.ok()) << n.status();
  // The IPv4 sum of 8 plus 3 TCP6 and 1 UDP6.
  EXPECT_EQ(*n, 12u);
  root.Write("/proc/net/sockstat6", "garbage\n");
  // A missing IPv6 file is tolerated but an unreadable one is not: the IPv4 sum alone would be a
  // wrong figure that looks right.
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
  // The host name and kernel release come from the running kernel and not from the prepared root,
  // so the expected values are asked for here by the same system call.
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(info->hostname, names.nodename);
  EXPECT_EQ(info->os, "linux");
  EXPECT_EQ(info->platform, "ubuntu");
  EXPECT_EQ(info->platform_family, "debian");
  // The quotes around the value in os-release are not part of the version.
  EXPECT_EQ(info->platform_version, "22.04");
  EXPECT_EQ(info->kernel_version, names.release);
  // /etc/os-release wins; a distribution without ID_LIKE is its own family.
  root.Write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  // The same reader sees the new file, so the distribution's facts are not kept from the first
  // call.
  info = reader->Info();
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_EQ(info->platform, "debian");
  EXPECT_EQ(info->platform_family, "debian");
  EXPECT_EQ(info->platform_version, "12");
}

TEST(ProcHostReaderTest, PhysicalCountNeedsCoreIds) {
  TempRoot root;
  std::unique_ptr<HostReader> reader = procfs::NewProcHostReader(root.path());
  // Two processors are listed without any core or package ids. Logical processors can be counted
  // from the "processor" lines alone; physical cores cannot, and the reader must fail instead of
  // passing off the logical count.
  root.Write("/proc/cpuinfo", "processor\t: 0\n\nprocessor\t: 1\n");
  absl::StatusOr<int> logical = reader->CpuCount(true);
  ASSERT_TRUE(logical.ok()) << logical.status();
  EXPECT_EQ(*logical, 2);
  EXPECT_FALSE(reader->CpuCount(false).ok());
}

TEST(ProcHostReaderTest, PartitionsAreDisksAndWithAllNetworkVolumes) {
  TempRoot root;
  std::unique_ptr<HostReader> reader = procfs::NewProcHostReader(root.path());
  // One mount of each sort: proc is in neither list, the ext4 device is in both, and the sshfs
  // mount shows up only when all are asked for. The order of the lines is kept.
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
  // These are the options of the mount itself, before the dash. The options of the file system,
  // after the dash, would be just "rw".
  EXPECT_EQ((*devices)[0].options, "rw,relatime");
}

TEST(ProcHostReaderTest, JointReadingsMatchTheSeparateOnes) {
  TempRoot root;
  std::unique_ptr<HostReader> reader = procfs::NewProcHostReader(root.path());
  // The file gives kB, which are units of 1024 bytes. Free memory is taken from MemAvailable, and
  // used swap is total less free: 512 - 128 = 384 kB.
  root.Write("/proc/meminfo",
             "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n"
             "SwapTotal: 512 kB\nSwapFree: 128 kB\n");
  MemoryReading both = reader->MemoryAndSwap();
  ASSERT_TRUE(both.memory.ok()) << both.memory.status();
  ASSERT_TRUE(both.swap.ok()) << both.swap.status();
  EXPECT_EQ(both.memory->total, 2048u * 1024);
  EXPECT_EQ(both.memory->free, 1024u * 1024);
  EXPECT_EQ(both.swap->total, 512u * 1024);
  EXPECT_EQ(both.swap->used, 384u * 1024);
  // Swap lines missing: the memory half stands, the swap half fails.
  root.Write("/proc/meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
  both = reader->MemoryAndSwap();
  EXPECT_TRUE(both.memory.ok()) << both.memory.status();
  // Each half has its own status, so a caller can still show memory when swap cannot be parsed.
  // Both halves come from one file, and a single shared status would lose the good one.
  EXPECT_FALSE(both.swap.ok());

  root.Write("/proc/self/mountinfo",
             "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
             "28 27 0:50 / /mnt/ssh rw - fuse.sshfs host:/ rw\n");
  // The numbers 254 and 0 tie this line to the ext4 mount above. After the name come 10 reads, and
  // further on 20 writes and 16 sectors written.
  root.Write("/proc/diskstats",
             " 254 0 vda 10 0 8 3000 20 0 16 4000 0 0 0 0 0\n");
  DiskReading disks = reader->Disks(true);
  ASSERT_TRUE(disks.partitions.ok()) << disks.partitions.status();
  ASSERT_TRUE(disks.io.ok()) << disks.io.status();
  absl::StatusOr<std::vector<Partition>> partitions = reader->Partitions(true);
  ASSERT_TRUE(partitions.ok()) << partitions.status();
  ASSERT_EQ(disks.partitions->size(), partitions->size());
  // Compared position by position, so the joint reading must keep the order of the separate one as
  // well as its contents.
  for (size_t i = 0; i < partitions->size(); ++i) {
    EXPECT_EQ((*disks.partitions)[i].mountpoint, (*partitions)[i].mountpoint);
  }
  // The sshfs mount has no line in diskstats and gets no entry. The map is keyed by mount point,
  // not by device name.
  ASSERT_EQ(disks.io->size(), 1u);
  EXPECT_EQ(disks.io->at("/").read_count, 10u);
  // A sector in diskstats is 512 bytes whatever the disk uses, so 16 sectors are 8192 bytes.
  EXPECT_EQ(disks.io->at("/").write_bytes, 16u * 512);
  absl::StatusOr<std::map<std::string, DiskIoCounters>> io = reader->DiskIo();
  ASSERT_TRUE(io.ok()) << io.status();
  EXPECT_EQ(io->size(), 1u);
  // Without diskstats the partitions still come; the counters fail.
  ASSERT_EQ(std::remove((root.path() + "/proc/diskstats").c_str()), 0);
  // With false the sshfs mount is left out, hence one partition here where the earlier call had
  // two.
  disks = reader->Disks(false);
  ASSERT_TRUE(disks.partitions.ok()) << disks.partitions.status();
  EXPECT_EQ(disks.partitions->size(), 1u);
  EXPECT_THAT(disks.io.status().message(), HasSubstr("/proc/diskstats"));
}

// --- /proc files kept open. ---

// The descriptors this process holds.
int OpenDescriptors() {
  // Listing the directory may itself need a descriptor, which then shows up in the count. It does
  // so at each call alike, so only differences between two counts mean anything.
  return static_cast<int>(monitor::testing::ListDir("/proc/self/fd").size());
}

// The "Threads:" figure of a /proc/PID/status text, -1 when absent.
int ThreadsIn(const std::string& status) {
  // The newline in front pins the match to the start of a line, so the word inside another field
  // is not taken for it.
  size_t at = status.find("\nThreads:");
  if (at == std::string::npos) return -1;
  // The matched text is 9 characters long; the tenth skipped is the tab between the colon and the
  // number.
  return std::atoi(status.c_str() + at + 10);
}

TEST(ProcFileTest, KeepsOneDescriptorAndReadsAfreshEachTime) {
  // Counted before the first reading, since the tests look at how many descriptors that reading
  // leaves open.
  const int before = OpenDescriptors();
  procfs::ProcFile file("/proc/self/status");
  absl::StatusOr<std::string> first = file.Read();
  ASSERT_TRUE(first.ok()) << first.status();
  const int threads = ThreadsIn(*first);
  ASSERT_GT(threads, 0);
  EXPECT_EQ(OpenDescriptors(), before + 1);  // kept
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // This thread only has to exist while the second reading is made; the kernel counts it once the
  // constructor returns, even if it has not reached the wait. The predicate covers a release that
  // comes before the wait begins.
  std::thread extra([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  absl::StatusOr<std::string> second = file.Read();
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // Joined before the next assertion that can leave the test: destroying a thread that is still
  // joinable ends the whole program.
  extra.join();
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(ThreadsIn(*second), threads + 1);  // the same descriptor, new text
  EXPECT_EQ(OpenDescriptors(), before + 1);
}

TEST(ProcFileTest, AFileOutsideProcIsOpenedAtEachReading) {
  TempDir dir;
  const std::string path = dir.Write("stat", std::string(10000, 'a'));
  const int before = OpenDescriptors();
  procfs::ProcFile file(path);
  absl::StatusOr<std::string> text = file.Read();
  ASSERT_TRUE(text.ok()) << text.status();
  EXPECT_EQ(*text, std::string(10000, 'a'));  // past the first guess of size
  // Outside /proc nothing stays open between readings. A kept descriptor would go on showing the
  // old file after the rename below, which replaces the name and not the contents.
  EXPECT_EQ(OpenDescriptors(), before);
  // Replaced by another file under the same name: the new one is read.
  ASSERT_EQ(std::rename(dir.Write("new", "b\n").c_str(), path.c_str()), 0);
  text = file.Read();
  ASSERT_TRUE(text.ok()) << text.status();
  EXPECT_EQ(*text, "b\n");
  ASSERT_EQ(std::remove(path.c_str()), 0);
  // With the name gone, the error says which step failed and on which path.
  EXPECT_THAT(file.Read().status().message(), HasSubstr("open " + path));
}

TEST(ProcFileTest, AFailingDescriptorIsDroppedAndTheFileOpenedAfresh) {
  // The child does nothing but stay alive, which gives a /proc entry that the test can make vanish
  // at will.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const int before = OpenDescriptors();
  const std::string path = "/proc/" + std::to_string(child) + "/status";
  procfs::ProcFile file(path);
  // Read while the child lives; the result is checked only after the child is killed and reaped,
  // so a failed assertion leaves no process behind. Reaping matters too: a killed child that is
  // not waited for keeps its /proc entry.
  absl::StatusOr<std::string> text = file.Read();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(text.ok()) << text.status();
  EXPECT_EQ(OpenDescriptors(), before + 1);
  // The process is gone: its kept file fails, and so does opening it anew.
  absl::StatusOr<std::string> gone = file.Read();
  EXPECT_FALSE(gone.ok());
  EXPECT_THAT(gone.status().message(), HasSubstr(path));
  // Back to the first count: the descriptor that failed was closed and the attempt to open the
  // file again left none behind.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ProcFileTest, ConcurrentReadingsEachGetTheWholeFile) {
  procfs::ProcFile file("/proc/self/mountinfo");
  // The workers only count failures, and the main thread judges the sum once they have been
  // joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // All four threads share one ProcFile, 800 readings in all, so readings overlap on whatever
    // descriptor it keeps.
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        absl::StatusOr<std::string> text = file.Read();
        // A text cut short would most likely lack the final newline or fail to parse. Later steps
        // rely on the newline check.
        if (!text.ok() || text->empty() || text->back() != '\n' ||
            !procfs::ParseMountInfo(*text).ok()) {
          ++bad;
          continue;
        }
        // Each mount once: a torn reading repeats or drops lines.
        std::set<std::string> ids;
        size_t lines = 0;
        for (size_t at = 0; at < text->size();) {
          // Always found, because the text is known to end in a newline. Without that, end + 1
          // would wrap to 0 and the loop would start over for ever.
          size_t end = text->find('\n', at);
          // The first field of a line is the mount's id, unique within one listing, so fewer ids
          // than lines means a line came twice.
          ids.insert(text->substr(at, text->find(' ', at) - at));
          ++lines;
          at = end + 1;
        }
        if (ids.size() != lines) ++bad;
      }
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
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
  // The logical count is that of processors online now, not of those configured.
  EXPECT_EQ(*logical, ::sysconf(_SC_NPROCESSORS_ONLN));
  absl::StatusOr<int> physical = host.CpuCount(false);
  if (physical.ok()) {  // some architectures name no cores in /proc/cpuinfo
    EXPECT_GE(*physical, 1);
    EXPECT_LE(*physical, *logical);
  }

  absl::StatusOr<HostInfo> info = host.Info();
  ASSERT_TRUE(info.ok()) << info.status();
  char hostname[256] = {};
  // One byte less than the buffer is offered and the buffer starts zeroed, so the name is
  // terminated even if it had to be cut.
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
    // Counters must never name a mount point that the full partition list does not have, as
    // callers can then join the two by that key.
    EXPECT_THAT(*partitions,
                Contains(Field(&Partition::mountpoint, mountpoint)));
  }
  DiskReading disks = host.Disks(true);
  ASSERT_TRUE(disks.partitions.ok()) << disks.partitions.status();
  EXPECT_THAT(*disks.partitions, Contains(Field(&Partition::mountpoint, "/")));
  ASSERT_TRUE(disks.io.ok()) << disks.io.status();
  EXPECT_EQ(disks.io->size(), io->size());
  MemoryReading memory = host.MemoryAndSwap();
  ASSERT_TRUE(memory.memory.ok()) << memory.memory.status();
  EXPECT_EQ(memory.memory->total, MemTotalBytes());
  EXPECT_TRUE(memory.swap.ok()) << memory.swap.status();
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
  // A failed call's negative result is handed back but not stored, so callers can wrap the system
  // call and test the outcome in one expression.
  int Add(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  void CloseAll() {
    // Closing follows the order of opening, so each connecting end goes before its accepted peer.
    // The side that closes first is the one left in time-wait. Clearing the list afterwards keeps
    // the destructor from closing the same numbers twice.
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  // A listener and `n` connections to it (2n + 1 sockets); false on failure.
  bool TcpPairs(int family, int n) {
    int listener = Add(::socket(family, SOCK_STREAM, 0));
    sockaddr_storage addr = Loopback(family);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the kernel choose a free port, and getsockname then writes that port
    // into addr. The connections below need it, so these calls must stay in this order.
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), Size(family)) !=
            0 ||
        ::listen(listener, n) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) !=
            0) {
      return false;
    }
    for (int i = 0; i < n; ++i) {
      // One thread can play both ends: a connection completes in the listener's queue before
      // accept is called, so connect does not wait for it.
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
      // Each socket is bound to a port of its own choosing by the kernel. Linux counts a UDP
      // socket as in use only once it has a port.
      if (fd < 0 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&addr), Size(family)) != 0) {
        return false;
      }
    }
    return true;
  }

 private:
  static sockaddr_storage Loopback(int family) {
    // Zeroed, so the port is 0 for either family. Any family but AF_INET is treated as IPv6.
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
  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // and 0 is returned in its place.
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
  // 251 sockets over IPv4 and 151 over IPv6 make 402. The lower margin is the narrower one, so
  // leaving out any one group of 50 or more would be noticed.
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
