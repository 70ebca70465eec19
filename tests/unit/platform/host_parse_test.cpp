// The /proc and /etc parsers, on texts captured from real hosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/linux/host_proc.h"

namespace monitor::host::procfs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Debian 12 VM, kernel 6.x, two CPUs.
constexpr char kProcStat[] = R"(cpu  12223 0 6152 111377 286 0 109 0 0 0
cpu0 4938 0 2844 57211 13 0 54 0 0 0
cpu1 7285 0 3308 54166 273 0 55 0 0 0
intr 1289413 0 9 0 0 0 0 0 0 0 0 0 0
ctxt 2433951
btime 1734385470
processes 6313
procs_running 1
procs_blocked 0
softirq 497203 0 78011 5 5612 0 0 1 187937 0 225637
)";

// The total is 130147 ticks, of which 111377 idle and 286 iowait count as idle. The cpu0 and cpu1
// lines already add up to the first line (4938 + 7285 = 12223 for user), so adding them would
// double the result.
TEST(ParseProcStatTest, SumsTheAggregateLine) {
  absl::StatusOr<CpuTimes> t = ParseProcStat(kProcStat);
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_EQ(t->total, 12223u + 6152 + 111377 + 286 + 109);
  EXPECT_EQ(t->idle, 111377u + 286);
}

TEST(ParseProcStatTest, GuestTimeIsNotCountedTwice) {
  // guest and guest_nice (the last two) are already inside user and nice.
  absl::StatusOr<CpuTimes> t =
      ParseProcStat("cpu  100 10 50 800 20 5 5 10 40 4\n");
  // The first eight columns give 100 + 10 + 50 + 800 + 20 + 5 + 5 + 10 = 1000; with the guest
  // columns it would be 1044. Idle is 800 + 20, iowait included.
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_EQ(t->total, 1000u);
  EXPECT_EQ(t->idle, 820u);
}

// With user, nice, system and idle alone, the columns that are not there add nothing: the total is
// 100 + 0 + 50 + 850 and idle is 850 with no iowait.
TEST(ParseProcStatTest, OldKernelsWithFourFields) {
  absl::StatusOr<CpuTimes> t =
      ParseProcStat("cpu  100 0 50 850\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_EQ(t->total, 1000u);
  EXPECT_EQ(t->idle, 850u);
}

// In turn: no text, a per-CPU line without the aggregate, one column too few, a column that is not
// a number, and a line of another kind. Each must be an error, not a reading of zero.
TEST(ParseProcStatTest, RejectsTextWithoutAUsableAggregateLine) {
  for (const char* text : {"", "cpu0 1 2 3 4 5\n", "cpu  1 2 3\n",
                           "cpu  1 2 x 4 5\n", "intr 1 2 3\n"}) {
    EXPECT_FALSE(ParseProcStat(text).ok()) << text;
  }
}

// The share of the ticks between two readings that were not idle. The first row has 2000 - 1000 =
// 1000 ticks with 1550 - 800 = 750 idle, so 25 percent. When the total stands still or falls, the
// answer is 0 instead of a division by zero or a wild value. When idle falls while the total
// grows, as in 100 ticks with -10 idle, the plain sum would give 110, so it is capped at 100.
TEST(BusyPercentTest, Table) {
  struct Case {
    // Each pair is total, then idle, both counted since boot.
    CpuTimes before, after;
    double want;
  } cases[] = {
      {{1000, 800}, {2000, 1550}, 25.0},  // 1000 ticks, 750 idle
      {{1000, 800}, {1400, 800}, 100.0},  // no idle at all
      {{1000, 800}, {1400, 1200}, 0.0},   // all idle
      {{1000, 800}, {1000, 800}, 0.0},    // no time passed
      {{1000, 800}, {900, 700}, 0.0},     // counters went backwards
      {{1000, 800}, {1100, 790}, 100.0},  // iowait stepped back
      {{0, 0}, {3, 1}, 200.0 / 3.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(BusyPercent(c.before, c.after), c.want)
        << c.before.total << "/" << c.before.idle << " -> " << c.after.total
        << "/" << c.after.idle;
  }
}

constexpr char kSockstat[] = R"(sockets: used 40395
TCP: inuse 20011 orphan 2 tw 137 alloc 20015 mem 8
UDP: inuse 9 mem 2
UDPLITE: inuse 0
RAW: inuse 1
FRAG: inuse 0 memory 0
)";
constexpr char kSockstat6[] = R"(TCP6: inuse 12
UDP6: inuse 4
UDPLITE6: inuse 0
RAW6: inuse 1
FRAG6: inuse 0 memory 0
)";

TEST(CountSocketsTest, AddsTcpInUseTimeWaitAndUdpOfBothFamilies) {
  // That is 20173 sockets. Time-wait comes from the IPv4 text, as the TCP6 line has no tw field;
  // orphan, alloc and the UDPLITE, RAW and FRAG lines stay out of the sum.
  absl::StatusOr<uint64_t> n = CountSockets(kSockstat, kSockstat6);
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(*n, 20011u + 137 + 9 + 12 + 4);
}

TEST(CountSocketsTest, WithoutIpv6CountsIpv4Alone) {
  // No second text stands for a host without IPv6 and adds nothing. A second text that is there
  // must be complete, as the next test shows.
  absl::StatusOr<uint64_t> n = CountSockets(kSockstat, std::nullopt);
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(*n, 20011u + 137 + 9);
}

// A missing field is not taken as zero, which would pass for a quiet host. The message names the
// line and the field, "TCP tw" or "UDP6 inuse", so the cause can be read from a log.
TEST(CountSocketsTest, MissingFieldsAreErrors) {
  absl::StatusOr<uint64_t> n =
      CountSockets("TCP: inuse 3 orphan 0 alloc 3 mem 0\nUDP: inuse 1 mem 0\n",
                   std::nullopt);
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.status().message(), HasSubstr("TCP tw"));
  n = CountSockets(kSockstat, "TCP6: inuse 1\n");
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.status().message(), HasSubstr("UDP6 inuse"));
  EXPECT_FALSE(CountSockets("", "").ok());
}

TEST(ParseLoadAvgTest, ReadsTheFirstThreeFields) {
  absl::StatusOr<LoadAverages> load =
      ParseLoadAvg("0.65 0.40 0.17 2/134 6260\n");
  ASSERT_TRUE(load.ok()) << load.status();
  // Exact comparison of doubles works here because the same decimal text, rounded to the nearest
  // double by parser and compiler alike, gives the same bits.
  EXPECT_EQ(load->load1, 0.65);
  EXPECT_EQ(load->load5, 0.40);
  EXPECT_EQ(load->load15, 0.17);
  // No text, two averages where three are needed, and words in place of numbers.
  for (const char* bad : {"", "0.65 0.40\n", "a b c 1/1 1\n"}) {
    EXPECT_FALSE(ParseLoadAvg(bad).ok()) << bad;
  }
}

constexpr char kMeminfo[] = R"(MemTotal:       24683492 kB
MemFree:        24111648 kB
MemAvailable:   24337316 kB
Buffers:            8832 kB
Cached:           408844 kB
SwapCached:            0 kB
Active:           260304 kB
Inactive:         153528 kB
SwapTotal:       2097148 kB
SwapFree:        1048572 kB
Zswap:                 0 kB
HugePages_Total:       0
Hugepagesize:       2048 kB
)";

TEST(ParseMemoryTest, AvailableIsFreeAndTheRestIsUsed) {
  absl::StatusOr<MemoryStats> m = ParseMemory(kMeminfo);
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->total, 24683492ull * 1024);
  // Free is MemAvailable, not the smaller MemFree, since memory held by caches can be given back.
  // Used is the remainder, 24683492 - 24337316 = 346176 kB, so used and free add up to the total.
  EXPECT_EQ(m->free, 24337316ull * 1024);
  EXPECT_EQ(m->used, (24683492ull - 24337316ull) * 1024);
}

TEST(ParseSwapTest, TotalFreeAndUsed) {
  absl::StatusOr<SwapStats> s = ParseSwap(kMeminfo);
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(s->total, 2097148ull * 1024);
  EXPECT_EQ(s->free, 1048572ull * 1024);
  // 2097148 - 1048572 = 1048576 kB, which is exactly 1 GiB.
  EXPECT_EQ(s->used, (2097148ull - 1048572ull) * 1024);
  // A host without swap still has both lines, with zeros. That is a valid reading, unlike a text
  // that lacks the lines, which the next test rejects.
  s = ParseSwap("SwapTotal: 0 kB\nSwapFree: 0 kB\n");
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(s->total, 0u);
  EXPECT_EQ(s->used, 0u);
}

// MemFree is present but must not stand in for the missing MemAvailable: it leaves out reclaimable
// memory and would make the host look fuller than it is.
TEST(ParseMemoryTest, MissingFieldsAreErrors) {
  absl::StatusOr<MemoryStats> m =
      ParseMemory("MemTotal: 1000 kB\nMemFree: 10 kB\n");
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.status().message(), HasSubstr("MemAvailable"));
  EXPECT_FALSE(ParseMemory("").ok());
  EXPECT_FALSE(ParseSwap("MemTotal: 1000 kB\n").ok());
}

// How a field's line may look: only the named field counts, a value without
// "kB" is taken as it stands, and a field that is not a number is missing.
TEST(ParseMemoryTest, FieldLines) {
  struct Case {
    const char* name;
    const char* text;
    // In bytes, so 7 kB is 7168, while the row without a unit stays at 7.
    std::optional<uint64_t> total;  // empty: an error naming the field
  } cases[] = {
      {"tabs and no final newline", "MemAvailable:\t5 kB\nMemTotal:\t7 kB",
       7 * 1024},
      {"no unit", "MemTotal: 7\nMemAvailable: 5\n", 7},
      {"a longer name is another field",
       "MemTotalX: 9 kB\nMemTotal: 7 kB\nMemAvailable: 5 kB\n", 7 * 1024},
      {"not a number", "MemTotal: 7x kB\nMemAvailable: 5 kB\n", std::nullopt},
      {"no value", "MemTotal:\nMemAvailable: 5 kB\n", std::nullopt},
      {"no colon", "MemTotal 7 kB\nMemAvailable: 5 kB\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<MemoryStats> m = ParseMemory(c.text);
    if (c.total) {
      ASSERT_TRUE(m.ok()) << m.status();
      EXPECT_EQ(m->total, *c.total);
    } else {
      ASSERT_FALSE(m.ok());
      // MemAvailable is well formed in each failing row, so the error has to name MemTotal, the
      // field that is really at fault.
      EXPECT_THAT(m.status().message(), HasSubstr("MemTotal"));
    }
  }
}

// Values come with double quotes, single quotes or none, and the quotes are not part of the
// result. The last row also has a comment, leading blanks and an escaped quote: the text "3.19\"x"
// between quotes becomes 3.19"x. Names must match whole, as VERSION and VERSION_CODENAME stand
// next to VERSION_ID.
TEST(ParseOsReleaseTest, Table) {
  struct Case {
    const char* name;
    const char* text;
    // In the order id, id_like, version_id. A distribution without ID_LIKE, such as Debian, gets
    // an empty string there and no error.
    OsRelease want;
  } cases[] = {
      {"debian",
       R"os(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
HOME_URL="https://www.debian.org/"
)os",
       {"debian", "", "12"}},
      {"ubuntu",
       R"os(NAME="Ubuntu"
VERSION="22.04.4 LTS (Jammy Jellyfish)"
ID=ubuntu
ID_LIKE=debian
VERSION_ID="22.04"
)os",
       {"ubuntu", "debian", "22.04"}},
      {"rocky",
       R"os(NAME="Rocky Linux"
ID="rocky"
ID_LIKE="rhel centos fedora"
VERSION_ID="9.3"
)os",
       {"rocky", "rhel centos fedora", "9.3"}},
      {"quoting",
       "# comment\n  ID='alpine'\nVERSION_ID=\"3.19\\\"x\"\n",
       {"alpine", "", "3.19\"x"}},
  };
  for (const Case& c : cases) {
    absl::StatusOr<OsRelease> r = ParseOsRelease(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status();
    EXPECT_EQ(r->id, c.want.id) << c.name;
    EXPECT_EQ(r->id_like, c.want.id_like) << c.name;
    EXPECT_EQ(r->version_id, c.want.version_id) << c.name;
  }
  // ID is required: a NAME alone does not identify the distribution.
  EXPECT_FALSE(ParseOsRelease("NAME=\"Nameless\"\n").ok());
}

// Two sockets, two cores each, two threads per core (processor entries cut to
// the fields that matter).
constexpr char kCpuinfoTwoSockets[] = R"(processor	: 0
physical id	: 0
core id		: 0
processor	: 1
physical id	: 0
core id		: 1
processor	: 2
physical id	: 1
core id		: 0
processor	: 3
physical id	: 1
core id		: 1
processor	: 4
physical id	: 0
core id		: 0
processor	: 5
physical id	: 0
core id		: 1
processor	: 6
physical id	: 1
core id		: 0
processor	: 7
physical id	: 1
core id		: 1
)";

// Logical CPUs are the processor entries; physical cores are the distinct pairs of physical id and
// core id. The two-socket text has eight entries but the pairs (0,0), (0,1), (1,0) and (1,1), so 8
// and 4. Core ids restart in each socket, so counting them alone would give 2.
TEST(ParseCpuInfoTest, Table) {
  struct Case {
    const char* name;
    const char* text;
    // A physical count of 0 means that the text does not tell, as on ARM without core ids; callers
    // must not take it as a number of cores.
    int logical, physical;
  } cases[] = {
      {"this vm", R"(processor	: 0
vendor_id	: AuthenticAMD
cpu family	: 26
model name	: AMD EPYC
physical id	: 0
siblings	: 2
core id		: 0
cpu cores	: 2

processor	: 1
vendor_id	: AuthenticAMD
cpu family	: 26
model name	: AMD EPYC
physical id	: 0
siblings	: 2
core id		: 1
cpu cores	: 2
)",
       2, 2},
      {"two sockets with threads", kCpuinfoTwoSockets, 8, 4},
      {"arm without core ids", R"(processor	: 0
BogoMIPS	: 50.00
Features	: fp asimd evtstrm
CPU implementer	: 0x41

processor	: 1
BogoMIPS	: 50.00
Features	: fp asimd evtstrm
CPU implementer	: 0x41
)",
       2, 0},
  };
  for (const Case& c : cases) {
    absl::StatusOr<CpuCounts> counts = ParseCpuInfo(c.text);
    ASSERT_TRUE(counts.ok()) << c.name << ": " << counts.status();
    EXPECT_EQ(counts->logical, c.logical) << c.name;
    EXPECT_EQ(counts->physical, c.physical) << c.name;
  }
  EXPECT_FALSE(ParseCpuInfo("").ok());
}

// Before the lone "-" stand the ids, major:minor, root, mount point, options and any number of
// tags; after it come type, source and super options. In a raw string \040 stays four characters,
// which is how the kernel writes a space in a path.
constexpr char kMountinfo[] =
    R"(21 27 0:20 / /proc rw,relatime - proc proc rw
27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard
28 27 8:17 / /mnt/my\040disk rw,nosuid,nodev,relatime shared:44 master:3 - fuseblk /dev/sdb1 rw,user_id=0
29 27 8:17 /sub /srv/bind ro,relatime - fuseblk /dev/sdb1 rw
30 27 0:45 / /home rw,relatime - btrfs /dev/sdc rw,subvol=/home
)";

// The lines carry no tag, one tag and two tags, so type and source have no fixed column and must
// be found from the separator. Index 2 has two tags and an escaped space at once.
TEST(ParseMountInfoTest, FieldsAroundOptionalTagsAndEscapes) {
  absl::StatusOr<std::vector<MountEntry>> mounts = ParseMountInfo(kMountinfo);
  ASSERT_TRUE(mounts.ok()) << mounts.status();
  ASSERT_EQ(mounts->size(), 5u);
  const MountEntry& root = (*mounts)[1];
  EXPECT_EQ(root.major, 254u);
  EXPECT_EQ(root.minor, 0u);
  EXPECT_EQ(root.mountpoint, "/");
  EXPECT_EQ(root.fstype, "ext4");
  EXPECT_EQ(root.source, "/dev/vda");
  EXPECT_EQ(root.options, "rw,relatime");
  const MountEntry& disk = (*mounts)[2];
  EXPECT_EQ(disk.mountpoint, "/mnt/my disk");
  EXPECT_EQ(disk.fstype, "fuseblk");
  EXPECT_EQ(disk.source, "/dev/sdb1");
  // The options of this mount, from before the separator; those of the file system itself are kept
  // apart in super_options.
  EXPECT_EQ(disk.options, "rw,nosuid,nodev,relatime");
  EXPECT_EQ(disk.super_options, "rw,user_id=0");
}

// The first line has no separator, the second ends after the type, and the third has no
// major:minor pair. One bad line fails the whole text instead of being passed over.
TEST(ParseMountInfoTest, RejectsTruncatedLines) {
  for (const char* bad :
       {"21 27 0:20 / /proc rw,relatime\n", "21 27 0:20 / /proc rw - proc\n",
        "21 27 zero / /proc rw - proc proc rw\n"}) {
    EXPECT_FALSE(ParseMountInfo(bad).ok()) << bad;
  }
}

// A server with LVM on one NVMe disk, a second NVMe disk partly bound
// elsewhere, btrfs subvolumes, a USB stick, Docker, and network shares.
constexpr char kServerMountinfo[] =
    R"(22 28 0:21 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw
23 28 0:22 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw
24 28 0:5 / /dev rw,nosuid,relatime shared:2 - devtmpfs udev rw,size=8123456k,nr_inodes=2030864,mode=755
25 24 0:23 / /dev/pts rw,nosuid,noexec,relatime shared:3 - devpts devpts rw,gid=5,mode=620,ptmxmode=000
26 28 0:24 / /run rw,nosuid,nodev,noexec,relatime shared:5 - tmpfs tmpfs rw,size=1628000k,mode=755
28 1 253:0 / / rw,relatime shared:1 - ext4 /dev/mapper/vg0-root rw,errors=remount-ro
29 22 0:25 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate
30 28 259:2 / /boot rw,relatime shared:30 - ext4 /dev/nvme0n1p2 rw
31 30 259:1 / /boot/efi rw,relatime shared:31 - vfat /dev/nvme0n1p1 rw,fmask=0077,dmask=0077,codepage=437,iocharset=iso8859-1,shortname=mixed,errors=remount-ro
32 28 253:1 / /home rw,relatime shared:32 - xfs /dev/mapper/vg0-home rw,attr2,inode64,logbufs=8,logbsize=32k,noquota
33 28 0:26 / /tmp rw,nosuid,nodev shared:33 - tmpfs tmpfs rw
34 28 259:4 / /srv/data rw,noatime shared:34 - ext4 /dev/nvme1n1p1 rw
35 28 259:4 /exports /var/lib/exports rw,noatime shared:34 - ext4 /dev/nvme1n1p1 rw
36 28 253:0 /var/lib/docker /var/lib/docker rw,relatime shared:1 - ext4 /dev/mapper/vg0-root rw,errors=remount-ro
37 36 0:46 / /var/lib/docker/overlay2/3f2a/merged rw,relatime - overlay overlay rw,lowerdir=/var/lib/docker/overlay2/l/AB:/var/lib/docker/overlay2/l/CD,upperdir=/var/lib/docker/overlay2/3f2a/diff,workdir=/var/lib/docker/overlay2/3f2a/work
38 36 0:47 / /var/lib/docker/containers/9c1e/mounts/shm rw,nosuid,nodev,noexec,relatime shared:90 - tmpfs shm rw,size=65536k
39 28 0:45 / /mnt/nfs rw,relatime shared:40 - nfs4 fileserver:/export/share rw,vers=4.2,rsize=1048576,wsize=1048576,namlen=255,hard,proto=tcp,timeo=600,retrans=2,sec=sys,clientaddr=10.0.0.5,local_lock=none,addr=10.0.0.2
40 28 8:1 / /media/usb\040stick rw,nosuid,nodev,relatime shared:100 - vfat /dev/sda1 rw,uid=1000,gid=1000
41 28 0:48 / /data rw,relatime shared:41 - btrfs /dev/sdb rw,space_cache=v2,subvolid=5,subvol=/
42 28 0:48 /@home2 /home2 rw,relatime shared:42 - btrfs /dev/sdb rw,space_cache=v2,subvolid=257,subvol=/@home2
43 28 0:49 / /mnt/share rw,relatime shared:43 - cifs //nas/share rw,vers=3.1.1,cache=strict,username=backup,uid=0,noforceuid,gid=0,noforcegid,addr=10.0.0.3
44 28 0:50 / /mnt/ssh rw,nosuid,nodev,relatime shared:44 - fuse.sshfs backup@host:/ rw,user_id=0,group_id=0
45 26 0:51 / /run/user/1000 rw,nosuid,nodev,relatime shared:300 - tmpfs tmpfs rw,size=1627996k,nr_inodes=406999,mode=700,uid=1000,gid=1000
46 28 0:52 / /mnt/scratch rw - tmpfs /dev/scratch rw
47 28 0:45 / /mnt/nfs-again rw,relatime shared:45 - nfs4 fileserver:/export/share rw,vers=4.2
)";

// Inside a container: an overlay root; only files bound in from the host's
// disk are on a device.
constexpr char kContainerMountinfo[] =
    R"(600 500 0:120 / / rw,relatime master:300 - overlay overlay rw,lowerdir=/var/lib/docker/overlay2/l/A:/var/lib/docker/overlay2/l/B,upperdir=/var/lib/docker/overlay2/x/diff,workdir=/var/lib/docker/overlay2/x/work
601 600 0:123 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw
602 600 0:124 / /dev rw,nosuid - tmpfs tmpfs rw,size=65536k,mode=755
608 600 254:1 /var/lib/docker/containers/c/resolv.conf /etc/resolv.conf rw,relatime - ext4 /dev/vda1 rw,discard
609 600 254:1 /var/lib/docker/containers/c/hostname /etc/hostname rw,relatime - ext4 /dev/vda1 rw,discard
610 600 254:1 /var/lib/docker/containers/c/hosts /etc/hosts rw,relatime - ext4 /dev/vda1 rw,discard
611 602 0:125 / /dev/shm rw,nosuid,nodev,noexec,relatime - tmpfs shm rw,size=65536k
)";

// Keeps the order of the list, so the table below checks the order of the partitions as well as
// their choice.
std::vector<std::string> Mountpoints(const std::vector<Partition>& list) {
  std::vector<std::string> out;
  for (const Partition& p : list) out.push_back(p.mountpoint);
  return out;
}

// A device number is listed once, at its first mount: /var/lib/exports repeats 259:4 of /srv/data,
// /home2 repeats 0:48 of /data, and /mnt/nfs-again repeats 0:45 of /mnt/nfs. In the container the
// three bound files share 254:1, which leaves /etc/resolv.conf. A source under /dev is not enough
// by itself: the tmpfs at /mnt/scratch names /dev/scratch and stays out.
TEST(DiskPartitionsTest, DisksOncePerDeviceAndNetworkVolumesOnRequest) {
  struct Case {
    const char* name;
    const char* mountinfo;
    // Adds the nfs4, cifs and sshfs mounts in their places among the disks; without it they are
    // dropped and the order of the rest is unchanged.
    bool with_network;
    std::vector<std::string> want;
  } cases[] = {
      {"server, with network volumes",
       kServerMountinfo,
       true,
       {"/", "/boot", "/boot/efi", "/home", "/srv/data", "/mnt/nfs",
        "/media/usb stick", "/data", "/mnt/share", "/mnt/ssh"}},
      {"server, local disks only",
       kServerMountinfo,
       false,
       {"/", "/boot", "/boot/efi", "/home", "/srv/data", "/media/usb stick",
        "/data"}},
      {"container", kContainerMountinfo, true, {"/etc/resolv.conf"}},
      // The first mount point of a device wins, even a bound sub-directory.
      {"bind mount first",
       "35 28 259:4 /exports /var/lib/exports rw - ext4 /dev/nvme1n1p1 rw\n"
       "34 28 259:4 / /srv/data rw - ext4 /dev/nvme1n1p1 rw\n",
       true,
       {"/var/lib/exports"}},
      {"nothing mounted", "", true, {}},
      // FUSE mounts of users are left out, by whatever name or type they
      // come; root's stay. fuseblk needs the block device, so no user's.
      {"FUSE mounts of root and of users",
       "50 28 0:60 / /mnt/root-ssh rw - fuse.sshfs backup@host:/ "
       "rw,user_id=0,group_id=0\n"
       "51 28 0:61 / /home/ann/ssh rw - fuse.sshfs ann@host:/ "
       "rw,user_id=1000,group_id=1000\n"
       "52 28 0:62 / /mnt/root-fuse rw - fuse /dev/fuse-root "
       "rw,user_id=0,group_id=0,allow_other\n"
       "53 28 0:63 / /home/ann/disk rw - fuse /dev/sdz1 "
       "rw,group_id=1000,user_id=1000\n"
       "54 28 0:64 / /home/bob/gv rw - fuse.glusterfs gv:/vol "
       "rw,user_id=1001,group_id=1001,default_permissions\n"
       "55 28 8:33 / /media/ntfs rw - fuseblk /dev/sdc1 "
       "rw,user_id=1000,group_id=1000\n"
       "56 28 0:65 / /home/ann/odd rw - fuse.x /dev/odd rw,user_id=\n",
       true,
       {"/mnt/root-ssh", "/mnt/root-fuse", "/media/ntfs"}},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::vector<Partition>> disks =
        DiskPartitions(c.mountinfo, c.with_network);
    ASSERT_TRUE(disks.ok()) << c.name << ": " << disks.status();
    // In the FUSE row the owner is read from user_id wherever it stands among the super options,
    // as /home/ann/disk has group_id first. An empty user_id= does not count as root, so
    // /home/ann/odd is left out.
    EXPECT_EQ(Mountpoints(*disks), c.want) << c.name;
  }
}

TEST(DiskPartitionsTest, EntriesCarryDeviceTypeAndOptions) {
  absl::StatusOr<std::vector<Partition>> disks =
      DiskPartitions(kServerMountinfo, true);
  ASSERT_TRUE(disks.ok()) << disks.status();
  // Guards the index 5 used below, which is /mnt/nfs, the sixth entry after five local disks.
  ASSERT_GE(disks->size(), 6u);
  EXPECT_EQ((*disks)[0].device, "/dev/mapper/vg0-root");
  EXPECT_EQ((*disks)[0].fstype, "ext4");
  // The options of the mount alone; errors=remount-ro belongs to the super options and does not
  // appear.
  EXPECT_EQ((*disks)[0].options, "rw,relatime");
  EXPECT_EQ((*disks)[5].device, "fileserver:/export/share");
  EXPECT_EQ((*disks)[5].fstype, "nfs4");
  // An unreadable mount line fails the whole call, as it does in ParseMountInfo, rather than
  // giving a shorter list.
  EXPECT_FALSE(DiskPartitions("21 27 0:20 / /proc rw\n", true).ok());
}

constexpr char kDiskstats[] =
    R"(   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0
 254       0 vda 29489 7389 2827026 6592 4442 4055 238888 1500 0 3908 8737 4191 28 109184 515 530 129
   8      17 sdb1 100 0 2048 2500 50 0 1024 999 0 0 0
)";

// Lines may have 11 counters, like sdb1, or 17, like vda; the ones used here are among the first
// eight. Results are keyed by the pair of major and minor, not by the name.
TEST(ParseDiskstatsTest, SectorsBecomeBytesAndMillisecondsSeconds) {
  absl::StatusOr<std::map<DeviceNumber, DiskIoCounters>> disks =
      ParseDiskstats(kDiskstats);
  ASSERT_TRUE(disks.ok()) << disks.status();
  ASSERT_EQ(disks->size(), 3u);
  const DiskIoCounters& vda = disks->at({254, 0});
  EXPECT_EQ(vda.read_count, 29489u);
  // Diskstats counts in sectors of 512 bytes whatever the disk's own sector size, so 2827026
  // sectors are 1447437312 bytes.
  EXPECT_EQ(vda.read_bytes, 2827026ull * 512);
  // Whole seconds, cut and not rounded: 6592 ms gives 6, where rounding would give 7. Likewise
  // 1500 ms of writing gives 1 and 2500 ms of reading on sdb1 gives 2.
  EXPECT_EQ(vda.read_time, 6u);
  EXPECT_EQ(vda.write_count, 4442u);
  EXPECT_EQ(vda.write_bytes, 238888ull * 512);
  EXPECT_EQ(vda.write_time, 1u);
  EXPECT_EQ(disks->at({8, 17}).read_time, 2u);
  EXPECT_FALSE(ParseDiskstats("8 0 sda 1 2 3\n").ok());
}

// Each mount looks up its major:minor among the disks, and a mount without a match is left out.
// "/mnt/my disk" and "/srv/bind" are both 8:17, so both carry the full counters of sdb1; adding up
// the values of this map would count that disk twice.
TEST(DiskIoByMountpointTest, JoinsByDeviceNumber) {
  absl::StatusOr<std::vector<MountEntry>> mounts = ParseMountInfo(kMountinfo);
  absl::StatusOr<std::map<DeviceNumber, DiskIoCounters>> disks =
      ParseDiskstats(kDiskstats);
  ASSERT_TRUE(mounts.ok() && disks.ok());
  std::map<std::string, DiskIoCounters> by_mount =
      DiskIoByMountpoint(*mounts, *disks);
  std::vector<std::string> keys;
  // A std::map runs in key order, which is why the expected list below is sorted and not in the
  // order of the mounts.
  for (const auto& [mountpoint, counters] : by_mount)
    keys.push_back(mountpoint);
  // /proc and the btrfs subvolume have no block device of their own.
  EXPECT_THAT(keys, ElementsAre("/", "/mnt/my disk", "/srv/bind"));
  EXPECT_EQ(by_mount.at("/").read_count, 29489u);
  EXPECT_EQ(by_mount.at("/srv/bind").write_count, 50u);
}

// After the name come eight receive columns and then eight transmit columns, so bytes_sent is the
// ninth number and packets_sent the tenth. The two heading lines give no entry.
TEST(ParseNetDevTest, ReceiveAndTransmitColumns) {
  absl::StatusOr<std::vector<NetIoCounters>> nics = ParseNetDev(
      R"(Inter-|   Receive                                                |  Transmit
 face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed
    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     0       0          0
  ifb0:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0
  eth0:18446744073709551615     664    0    0    0     0          0         0    39425     506    0    0    0     0       0          0
)");
  ASSERT_TRUE(nics.ok()) << nics.status();
  ASSERT_EQ(nics->size(), 3u);
  EXPECT_EQ((*nics)[0].name, "lo");
  EXPECT_EQ((*nics)[1].name, "ifb0");
  const NetIoCounters& eth0 = (*nics)[2];
  EXPECT_EQ(eth0.name, "eth0");
  // The largest 64-bit value, 2^64 - 1, must come through whole; a signed integer or a double
  // could not hold it. It also touches the colon after eth0, so splitting at blanks alone would
  // not separate name and number.
  EXPECT_EQ(eth0.bytes_recv, 18446744073709551615ull);
  EXPECT_EQ(eth0.packets_recv, 664u);
  EXPECT_EQ(eth0.bytes_sent, 39425u);
  EXPECT_EQ(eth0.packets_sent, 506u);
  // A line with too few columns is an error, not an interface with zeros for the rest.
  EXPECT_FALSE(ParseNetDev("eth0: 1 2 3\n").ok());
}

}  // namespace
}  // namespace monitor::host::procfs
