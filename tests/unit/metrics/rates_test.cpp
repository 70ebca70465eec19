// The disk and network samplers over a fake reader and a manual monotonic
// clock: which firing sends what, the rates, and the counters kept between
// firings.
#include "metrics/rates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_host_reader.h"
#include "log_capture.h"

namespace monitor {
namespace {

using ::monitor::testing::FakeHostReader;
using ::monitor::testing::LogEntry;
using ::monitor::testing::LoggedBy;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ::monitor::testing::StampClock;

// Tables, a reader and the context of every message, whose time stamp is
// noted in the reader's calls.
struct Rig {
  // Carries the stored counters from one firing to the next; a fresh Rig therefore starts with no
  // baseline.
  RateTables tables;
  FakeHostReader reader;
  // Must follow reader and precede context, since each of these members is built from the one
  // before it.
  StampClock clock{reader};
  SampleContext context{clock};

  Rig() {
    context.sys_no = "SYS-01";
    // UTC makes the expected time stamps end in Z whatever zone the machine is in.
    context.zone = absl::UTCTimeZone();
  }

  // One call is one firing. It gives no message for the first firing, and disk and network count
  // their firings separately, which is why tests that use both start with one empty call to each.
  std::optional<service::DiskCurrentMonitor> Disk() {
    return SampleDisk(reader, tables, context);
  }
  std::optional<service::NetworkCurrentMonitor> Network() {
    return SampleNetwork(reader, tables, context);
  }
};

// Takes the read figures first and then the write figures, and reorders them for the struct, which
// pairs counts, bytes and times: DiskIo(1000, 100, 3000, 300) becomes {100, 300, 1000, 3000, 0,
// 0}. Mixing up the two orders would still compile, as all six have one type.
host::DiskIoCounters DiskIo(uint64_t read_bytes, uint64_t read_count,
                            uint64_t write_bytes, uint64_t write_count,
                            uint64_t read_time = 0, uint64_t write_time = 0) {
  return {read_count,  write_count, read_bytes,
          write_bytes, read_time,   write_time};
}

// Received comes before sent in the parameters, while the struct takes sent first: Nic("eth0",
// 5000, 7000, 40, 50) is 5000 bytes received and 7000 sent.
host::NetIoCounters Nic(std::string name, uint64_t bytes_recv,
                        uint64_t bytes_sent, uint64_t packets_recv,
                        uint64_t packets_sent) {
  return {std::move(name), bytes_sent, bytes_recv, packets_sent, packets_recv};
}

// Only the mount point matters to these tests; it is also the key under which they give usage and
// counters.
host::Partition Mount(std::string mountpoint) {
  return {"/dev/x", std::move(mountpoint), "ext4", "rw"};
}

// True when none of an entry's rate fields is set.
bool WithoutRates(const service::MonitorCurrentDiskInfo& e) {
  // An unset figure reads as 0, so a rate that was worked out as 0 cannot be told apart here. The
  // cumulative read and write times count too: they must be absent together with the rates.
  return e.readbytes() == 0 && e.writebytes() == 0 && e.readcount() == 0 &&
         e.writecount() == 0 && e.readtime() == 0 && e.writetime() == 0;
}

// Keeps the order of the message, so ElementsAre on the result checks order as well as presence.
std::vector<std::string> Names(const service::NetworkCurrentMonitor& m) {
  std::vector<std::string> out;
  for (const auto& e : m.networklist()) out.push_back(e.name());
  return out;
}

TEST(SampleDiskTest, WorkedExample) {
  Rig rig;
  rig.reader.partitions = std::vector<host::Partition>{Mount("/")};
  // The first figure is expected back as the total and the third as the used size.
  rig.reader.usage["/"] = {1000, 400, 600};
  ASSERT_FALSE(rig.Disk());
  rig.clock.AdvanceSeconds(10.0);
  // These counters become the baseline. The time of the very first firing plays no part in the
  // rates checked below.
  rig.reader.disk_io = {{"/", DiskIo(1000000, 100, 2000000, 7)}};
  ASSERT_TRUE(rig.Disk());
  rig.clock.AdvanceSeconds(10.0);
  rig.reader.disk_io = {{"/", DiskIo(1524288, 150, 2000003, 10, 12, 34)}};
  std::optional<service::DiskCurrentMonitor> m = rig.Disk();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->disklist_size(), 1);
  const service::MonitorCurrentDiskInfo& e = m->disklist(0);
  EXPECT_EQ(e.mountpoint(), "/");
  EXPECT_EQ(e.total(), 1000u);
  EXPECT_EQ(e.used(), 600u);
  // (1524288 - 1000000) / 10 s = 52428.8, and for the count (150 - 100) / 10 s = 5.
  EXPECT_EQ(e.readbytes(), 52428.8);
  EXPECT_EQ(e.readcount(), 5.0);
  // (2000003 - 2000000) / 10 s = 0.3; a fraction is kept and not cut to a whole number.
  EXPECT_EQ(e.writebytes(), 0.3);
  EXPECT_EQ(e.writecount(), 0.3);
  EXPECT_EQ(e.readtime(), 12u);  // cumulative, as read
  EXPECT_EQ(e.writetime(), 34u);
}

// Three seconds between the last two firings give rates that do not come out even, which pins down
// the rounding to four decimals.
TEST(SampleNetworkTest, WorkedExample) {
  Rig rig;
  ASSERT_FALSE(rig.Network());
  rig.clock.AdvanceSeconds(1.0);
  rig.reader.net_io =
      std::vector<host::NetIoCounters>{Nic("eth0", 5000, 7000, 40, 50)};
  ASSERT_TRUE(rig.Network());
  rig.clock.AdvanceSeconds(3.0);
  rig.reader.net_io =
      std::vector<host::NetIoCounters>{Nic("eth0", 6000, 7002, 41, 60)};
  std::optional<service::NetworkCurrentMonitor> m = rig.Network();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->networklist_size(), 1);
  const service::MonitorCurrentNetworkInfo& e = m->networklist(0);
  EXPECT_EQ(e.name(), "eth0");
  // (6000 - 5000) / 3 s = 333.3333. The sent bytes rise by 2, giving 0.6667, so the last digit is
  // rounded and not cut off.
  EXPECT_EQ(e.netbytesrecv(), 333.3333);
  EXPECT_EQ(e.netbytessent(), 0.6667);
  EXPECT_EQ(e.netpacketsrecv(), 0.3333);
  EXPECT_EQ(e.netpacketssent(), 3.3333);
}

TEST(SampleDiskTest, FirstFiringNotesTheTimeSecondSendsSizesThirdRates) {
  Rig rig;
  rig.reader.partitions =
      std::vector<host::Partition>{Mount("/"), Mount("/home")};
  rig.reader.usage["/"] = {1000, 400, 600};
  rig.reader.usage["/home"] = {5000, 1000, 4000};
  rig.reader.disk_io = {{"/", DiskIo(100, 1, 100, 1)},
                        {"/home", DiskIo(100, 1, 100, 1)}};

  EXPECT_FALSE(rig.Disk());
  // The first firing has no earlier time to measure from, so it returns before asking the reader
  // for anything and stores no counters.
  EXPECT_THAT(rig.reader.calls, IsEmpty());  // nothing read
  EXPECT_EQ(rig.tables.disk.Size(), 0u);

  rig.reader.calls.clear();
  rig.clock.AdvanceSeconds(2.0);
  std::optional<service::DiskCurrentMonitor> second = rig.Disk();
  ASSERT_TRUE(second);
  // The exact list pins the order: counters are read once for all disks, then the usage of each
  // partition, and the time stamp is taken last.
  EXPECT_THAT(rig.reader.calls, ElementsAre("partitions all", "disk io",
                                            "usage /", "usage /home", "time"));
  EXPECT_EQ(second->sysno(), "SYS-01");
  EXPECT_EQ(second->time(), "2024-07-28T01:30:00Z");
  ASSERT_EQ(second->disklist_size(), 2);
  EXPECT_EQ(second->disklist(0).mountpoint(), "/");
  EXPECT_EQ(second->disklist(1).mountpoint(), "/home");
  EXPECT_EQ(second->disklist(1).total(), 5000u);
  EXPECT_EQ(second->disklist(1).used(), 4000u);
  // The counters just read are the first ones stored, so there is nothing to subtract from and the
  // entries carry sizes alone.
  for (const auto& e : second->disklist()) EXPECT_TRUE(WithoutRates(e));

  rig.clock.AdvanceSeconds(2.0);
  rig.reader.disk_io = {{"/", DiskIo(300, 5, 100, 1, 1, 0)},
                        {"/home", DiskIo(100, 1, 900, 9, 0, 3)}};
  std::optional<service::DiskCurrentMonitor> third = rig.Disk();
  ASSERT_TRUE(third);
  ASSERT_EQ(third->disklist_size(), 2);
  // (300 - 100) / 2 s = 100 bytes, and (5 - 1) / 2 s = 2 reads.
  EXPECT_EQ(third->disklist(0).readbytes(), 100.0);
  EXPECT_EQ(third->disklist(0).readcount(), 2.0);
  // (900 - 100) / 2 s = 400 bytes, and (9 - 1) / 2 s = 4 writes; the write time of 3 is passed on
  // undivided.
  EXPECT_EQ(third->disklist(1).writebytes(), 400.0);
  EXPECT_EQ(third->disklist(1).writecount(), 4.0);
  EXPECT_EQ(third->disklist(1).writetime(), 3u);
}

TEST(SampleNetworkTest, FirstFiringNotesTheTimeSecondSendsNoneThirdRates) {
  Rig rig;
  rig.reader.net_io = std::vector<host::NetIoCounters>{
      Nic("lo", 100, 100, 1, 1), Nic("eth0", 100, 100, 1, 1)};
  EXPECT_FALSE(rig.Network());
  EXPECT_THAT(rig.reader.calls, IsEmpty());

  rig.clock.AdvanceSeconds(5.0);
  std::optional<service::NetworkCurrentMonitor> second = rig.Network();
  ASSERT_TRUE(second);
  // Unlike a disk, an interface without rates has nothing else to report and is left out, but the
  // message itself is still sent.
  EXPECT_EQ(second->networklist_size(), 0);
  EXPECT_EQ(second->sysno(), "SYS-01");
  EXPECT_EQ(second->time(), "2024-07-28T01:30:00Z");

  rig.clock.AdvanceSeconds(5.0);
  rig.reader.net_io = std::vector<host::NetIoCounters>{
      Nic("lo", 600, 600, 6, 6), Nic("eth0", 150, 100, 2, 1)};
  std::optional<service::NetworkCurrentMonitor> third = rig.Network();
  ASSERT_TRUE(third);
  EXPECT_THAT(Names(*third), ElementsAre("lo", "eth0"));  // the reader's order
  // (600 - 100) / 5 s = 100 for lo; eth0 gains 50 bytes and 1 packet, giving 10 and 0.2.
  EXPECT_EQ(third->networklist(0).netbytesrecv(), 100.0);
  EXPECT_EQ(third->networklist(1).netbytesrecv(), 10.0);
  EXPECT_EQ(third->networklist(1).netpacketsrecv(), 0.2);
}

TEST(SampleDiskTest, DisksWithoutCountersOrUsageAreStillListed) {
  Rig rig;
  // A network volume without counters, and a disk whose usage does not answer.
  rig.reader.partitions = std::vector<host::Partition>{
      Mount("/"), Mount("/mnt/nfs"), Mount("/srv")};
  rig.reader.usage["/"] = {1000, 400, 600};
  rig.reader.usage["/mnt/nfs"] = {8000, 2000, 6000};
  // Counters of zero are a valid baseline for a disk: the first pass of the loop below already
  // expects rates measured against them.
  rig.reader.disk_io = {{"/", DiskIo(0, 0, 0, 0)},
                        {"/srv", DiskIo(0, 0, 0, 0)}};
  ASSERT_FALSE(rig.Disk());
  rig.clock.AdvanceSeconds(1.0);
  ASSERT_TRUE(rig.Disk());
  for (uint64_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    rig.clock.AdvanceSeconds(1.0);
    // The counters grow by the same step in each one-second firing, so the expected rates stay at
    // 10 and 20 throughout.
    rig.reader.disk_io = {{"/", DiskIo(10 * i, i, 0, 0)},
                          {"/srv", DiskIo(20 * i, i, 0, 0)}};
    std::optional<service::DiskCurrentMonitor> m = rig.Disk();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->disklist_size(), 3);
    const service::MonitorCurrentDiskInfo& nfs = m->disklist(1);
    EXPECT_EQ(nfs.mountpoint(), "/mnt/nfs");
    EXPECT_EQ(nfs.total(), 8000u);
    EXPECT_EQ(nfs.used(), 6000u);
    EXPECT_TRUE(WithoutRates(nfs));
    const service::MonitorCurrentDiskInfo& srv = m->disklist(2);
    EXPECT_EQ(srv.mountpoint(), "/srv");
    // A usage that cannot be read leaves both sizes at 0 but does not drop the entry.
    EXPECT_EQ(srv.total(), 0u);
    EXPECT_EQ(srv.used(), 0u);
    EXPECT_EQ(srv.readbytes(), 20.0);  // its counters still give rates
    EXPECT_EQ(m->disklist(0).readbytes(), 10.0);
  }
  // Nothing is stored for a mount that has no counters, even after several firings that listed it.
  EXPECT_FALSE(rig.tables.disk.Contains("/mnt/nfs"));
}

TEST(SampleNetworkTest, AnInterfaceThatReceivedNothingIsNeverListed) {
  Rig rig;
  ASSERT_FALSE(rig.Network());
  for (uint64_t i = 1; i <= 3; ++i) {
    rig.clock.AdvanceSeconds(1.0);
    // Sends and counts packets, but has received no byte.
    rig.reader.net_io = std::vector<host::NetIoCounters>{
        Nic("ifb0", 0, 1000 * i, 5 * i, 5 * i), Nic("eth0", 100 * i, 0, i, 0)};
    std::optional<service::NetworkCurrentMonitor> m = rig.Network();
    ASSERT_TRUE(m);
    // On the first pass eth0 has no baseline yet and would be missing too, so the list says
    // something only from the second pass on.
    if (i > 1) {
      EXPECT_THAT(Names(*m), ElementsAre("eth0"));
    }
  }
  EXPECT_FALSE(rig.tables.network.Contains("ifb0"));  // never stored
  // Once it receives, it is new: stored now, rates at the next firing.
  rig.clock.AdvanceSeconds(1.0);
  rig.reader.net_io =
      std::vector<host::NetIoCounters>{Nic("ifb0", 10, 4000, 20, 20)};
  // ifb0 had sent bytes and packets in earlier firings, but none of that was kept, so it has no
  // rates here.
  EXPECT_THAT(Names(*rig.Network()), IsEmpty());
  rig.clock.AdvanceSeconds(1.0);
  rig.reader.net_io =
      std::vector<host::NetIoCounters>{Nic("ifb0", 30, 4000, 20, 20)};
  std::optional<service::NetworkCurrentMonitor> m = rig.Network();
  ASSERT_THAT(Names(*m), ElementsAre("ifb0"));
  // (30 - 10) / 1 s = 20, measured from the firing in which it first received something.
  EXPECT_EQ(m->networklist(0).netbytesrecv(), 20.0);
}

// A disk or interface missing from one firing's reading loses its stored
// counters; when it comes back it is new again. Measuring it against its
// counters from before the gap over the time since the previous firing would
// overstate its rates.
TEST(RatesTest, ANameGoneForAFiringLosesItsBaseline) {
  Rig rig;
  rig.reader.usage["/"] = {1000, 400, 600};
  rig.reader.usage["/mnt/usb"] = {500, 100, 400};
  // Firing k: "/" and eth0 always there; /mnt/usb and wlan0 unless `gone`.
  auto set_reading = [&rig](uint64_t k, bool gone) {
    rig.reader.partitions =
        gone ? std::vector<host::Partition>{Mount("/")}
             : std::vector<host::Partition>{Mount("/"), Mount("/mnt/usb")};
    std::map<std::string, host::DiskIoCounters> io = {
        {"/", DiskIo(100 * k, k, 0, 0)}};
    std::vector<host::NetIoCounters> nics = {Nic("eth0", 100 * k, 0, k, 0)};
    if (!gone) {
      io["/mnt/usb"] = DiskIo(1000 * k, k, 0, 0);
      nics.push_back(Nic("wlan0", 1000 * k, 0, k, 0));
    }
    rig.reader.disk_io = io;
    rig.reader.net_io = nics;
  };
  ASSERT_FALSE(rig.Disk());
  ASSERT_FALSE(rig.Network());
  rig.clock.AdvanceSeconds(1.0);
  set_reading(1, false);
  ASSERT_TRUE(rig.Disk());
  ASSERT_TRUE(rig.Network());
  EXPECT_TRUE(rig.tables.disk.Contains("/mnt/usb"));
  EXPECT_TRUE(rig.tables.network.Contains("wlan0"));

  rig.clock.AdvanceSeconds(1.0);
  set_reading(2, true);
  std::optional<service::DiskCurrentMonitor> disk = rig.Disk();
  ASSERT_EQ(disk->disklist_size(), 1);
  EXPECT_EQ(disk->disklist(0).readbytes(), 100.0);
  EXPECT_THAT(Names(*rig.Network()), ElementsAre("eth0"));
  EXPECT_FALSE(rig.tables.disk.Contains("/mnt/usb"));
  EXPECT_FALSE(rig.tables.network.Contains("wlan0"));
  // The size shows that the row was really removed and not merely skipped while the name was away.
  EXPECT_EQ(rig.tables.disk.Size(), 1u);
  EXPECT_EQ(rig.tables.network.Size(), 1u);

  // Back: stored afresh, no rates yet; the others go on undisturbed.
  rig.clock.AdvanceSeconds(1.0);
  // With the counters of firing 1 still stored, /mnt/usb would show (3000 - 1000) / 1 s = 2000,
  // twice its true speed, because only the last second counts as elapsed.
  set_reading(3, false);
  disk = rig.Disk();
  ASSERT_EQ(disk->disklist_size(), 2);
  EXPECT_EQ(disk->disklist(0).readbytes(), 100.0);
  EXPECT_EQ(disk->disklist(1).mountpoint(), "/mnt/usb");
  EXPECT_EQ(disk->disklist(1).used(), 400u);
  EXPECT_TRUE(WithoutRates(disk->disklist(1)));
  EXPECT_THAT(Names(*rig.Network()), ElementsAre("eth0"));

  // Rates again, measured from its first firing back.
  rig.clock.AdvanceSeconds(2.0);
  set_reading(4, false);
  disk = rig.Disk();
  ASSERT_EQ(disk->disklist_size(), 2);
  // (4000 - 3000) / 2 s = 500, so the baseline is the reading from the firing in which it came
  // back.
  EXPECT_EQ(disk->disklist(1).readbytes(), 500.0);
  std::optional<service::NetworkCurrentMonitor> net = rig.Network();
  ASSERT_THAT(Names(*net), ElementsAre("eth0", "wlan0"));
  EXPECT_EQ(net->networklist(1).netbytesrecv(), 500.0);
}

// Names that are not UTF-8 are sent repaired, while the reader is asked, and
// the counters kept, under the names it gave: two mounts whose names differ
// only in bad bytes keep counters of their own.
TEST(RatesTest, NamesThatAreNotUtf8AreSentRepaired) {
  // Two bad bytes here and one in the second name. Each is replaced by one U+FFFD, so the repaired
  // names still differ and the entries can be told apart below.
  const std::string first = "/mnt/\xFF\xFE-a";
  const std::string second = "/mnt/\xFE-a";
  Rig rig;
  rig.reader.partitions = std::vector<host::Partition>{
      Mount("/mnt/数据"), Mount(first), Mount(second)};
  rig.reader.usage["/mnt/数据"] = {10, 5, 5};
  rig.reader.usage[first] = {1000, 400, 600};
  rig.reader.usage[second] = {2000, 500, 1500};
  ASSERT_FALSE(rig.Disk());
  ASSERT_FALSE(rig.Network());
  // The first pass stores the baselines, the second yields rates; the names and sizes must be
  // right in both.
  for (uint64_t k = 1; k <= 2; ++k) {
    rig.clock.AdvanceSeconds(1.0);
    rig.reader.disk_io = {{first, DiskIo(100 * k, k, 0, 0)},
                          {second, DiskIo(300 * k, k, 0, 0)}};
    rig.reader.net_io = std::vector<host::NetIoCounters>{
        Nic("veth\xC0\xAF", 10 * k, 0, k, 0), Nic("网卡0", 20 * k, 0, k, 0)};
    // Cleared so that the check below sees the usage requests of this pass and not those of the
    // one before.
    rig.reader.calls.clear();
    std::optional<service::DiskCurrentMonitor> disk = rig.Disk();
    std::optional<service::NetworkCurrentMonitor> net = rig.Network();
    ASSERT_TRUE(disk && net);
    // A superset check, because the calls also hold the other readings and the time stamps. What
    // matters is that usage was asked for under the raw bytes.
    EXPECT_THAT(rig.reader.calls,
                ::testing::IsSupersetOf({"usage " + first, "usage " + second}));
    ASSERT_EQ(disk->disklist_size(), 3);
    EXPECT_EQ(disk->disklist(0).mountpoint(), "/mnt/数据");
    EXPECT_EQ(disk->disklist(1).mountpoint(), "/mnt/\uFFFD\uFFFD-a");
    EXPECT_EQ(disk->disklist(2).mountpoint(), "/mnt/\uFFFD-a");
    EXPECT_EQ(disk->disklist(1).used(), 600u);
    EXPECT_EQ(disk->disklist(2).used(), 1500u);
    if (k == 2) {
      EXPECT_EQ(disk->disklist(1).readbytes(), 100.0);
      // 600 - 300 over one second. Counters filed under a shared name would give a different
      // figure for one of the two mounts.
      EXPECT_EQ(disk->disklist(2).readbytes(), 300.0);
      EXPECT_THAT(Names(*net), ElementsAre("veth\uFFFD\uFFFD", "网卡0"));
      EXPECT_EQ(net->networklist(0).netbytesrecv(), 10.0);
    }
    // What the receiver gets parses.
    std::string wire;
    ASSERT_TRUE(disk->SerializeToString(&wire));
    EXPECT_TRUE(service::DiskCurrentMonitor().ParseFromString(wire));
    ASSERT_TRUE(net->SerializeToString(&wire));
    EXPECT_TRUE(service::NetworkCurrentMonitor().ParseFromString(wire));
  }
  // The tables are keyed by the raw names; looking up a repaired name would not find these rows.
  EXPECT_TRUE(rig.tables.disk.Contains(first));
  EXPECT_TRUE(rig.tables.disk.Contains(second));
  EXPECT_TRUE(rig.tables.network.Contains("veth\xC0\xAF"));
}

TEST(RatesTest, ACounterResetGivesNoRatesAndBecomesTheBaseline) {
  // Each case lets a different counter fall, for disk and network side by side. In the last one
  // the other three rise, which shows that one falling counter is enough to withhold all the rates
  // of that entry.
  struct Case {
    const char* name;
    host::DiskIoCounters disk_after;  // from DiskIo(100, 10, 100, 10)
    host::NetIoCounters nic_after;    // from Nic("eth0", 100, 100, 10, 10)
  } cases[] = {
      {"read bytes / bytes received", DiskIo(40, 10, 100, 10),
       Nic("eth0", 40, 100, 10, 10)},
      {"read count / bytes sent", DiskIo(100, 9, 100, 10),
       Nic("eth0", 100, 99, 10, 10)},
      {"write bytes / packets received", DiskIo(100, 10, 0, 10),
       Nic("eth0", 100, 100, 3, 10)},
      {"write count / packets sent", DiskIo(500, 50, 500, 0),
       Nic("eth0", 500, 500, 50, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.reader.partitions =
        std::vector<host::Partition>{Mount("/"), Mount("/data")};
    rig.reader.usage["/"] = {1000, 400, 600};
    ASSERT_FALSE(rig.Disk());
    ASSERT_FALSE(rig.Network());
    rig.clock.AdvanceSeconds(1.0);
    rig.reader.disk_io = {{"/", DiskIo(100, 10, 100, 10)},
                          {"/data", DiskIo(100, 10, 100, 10)}};
    rig.reader.net_io = std::vector<host::NetIoCounters>{
        Nic("eth0", 100, 100, 10, 10), Nic("lo", 100, 100, 10, 10)};
    ASSERT_TRUE(rig.Disk());
    ASSERT_TRUE(rig.Network());

    // The counters of "/" and eth0 went back; the others moved on.
    rig.clock.AdvanceSeconds(2.0);
    rig.reader.disk_io = {{"/", c.disk_after},
                          {"/data", DiskIo(300, 10, 100, 10)}};
    rig.reader.net_io = std::vector<host::NetIoCounters>{
        c.nic_after, Nic("lo", 300, 100, 10, 10)};
    std::optional<service::DiskCurrentMonitor> disk = rig.Disk();
    ASSERT_TRUE(disk);
    ASSERT_EQ(disk->disklist_size(), 2);
    // The disk stays listed with its sizes while its rates are withheld; eth0, having nothing but
    // rates, drops out of the network list.
    EXPECT_TRUE(WithoutRates(disk->disklist(0)));
    EXPECT_EQ(disk->disklist(0).total(), 1000u);
    EXPECT_EQ(disk->disklist(0).used(), 600u);
    // (300 - 100) / 2 s = 100: a reset on one disk does not disturb its neighbour.
    EXPECT_EQ(disk->disklist(1).readbytes(), 100.0);
    std::optional<service::NetworkCurrentMonitor> net = rig.Network();
    ASSERT_TRUE(net);
    EXPECT_THAT(Names(*net), ElementsAre("lo"));
    EXPECT_EQ(net->networklist(0).netbytesrecv(), 100.0);

    // The next firing measures from the counters after the reset.
    rig.clock.AdvanceSeconds(2.0);
    host::DiskIoCounters disk_next = c.disk_after;
    // Adds 2000 to the values after the reset, so over two seconds 1000 is expected whatever the
    // case. A baseline from before the reset would give another figure or, with a counter still
    // below it, no rates at all.
    disk_next.read_bytes += 2000;
    host::NetIoCounters nic_next = c.nic_after;
    nic_next.bytes_recv += 2000;
    rig.reader.disk_io = {{"/", disk_next}};
    rig.reader.net_io = std::vector<host::NetIoCounters>{nic_next};
    disk = rig.Disk();
    EXPECT_EQ(disk->disklist(0).readbytes(), 1000.0);
    // The count has not moved since the reset, so its rate is 0 here, although the disk has rates
    // again.
    EXPECT_EQ(disk->disklist(0).readcount(), 0.0);
    net = rig.Network();
    ASSERT_THAT(Names(*net), ElementsAre("eth0"));
    EXPECT_EQ(net->networklist(0).netbytesrecv(), 1000.0);
  }
}

TEST(RatesTest, NoRatesWhenTheClockDidNotMoveForward) {
  // An elapsed time of 0 would mean dividing by zero, and a negative one would turn growing
  // counters into negative rates.
  for (double step : {0.0, -3.0}) {
    SCOPED_TRACE(step);
    Rig rig;
    rig.reader.partitions = std::vector<host::Partition>{Mount("/")};
    rig.reader.usage["/"] = {1000, 400, 600};
    ASSERT_FALSE(rig.Disk());
    ASSERT_FALSE(rig.Network());
    rig.clock.AdvanceSeconds(1.0);
    rig.reader.disk_io = {{"/", DiskIo(100, 10, 100, 10)}};
    rig.reader.net_io =
        std::vector<host::NetIoCounters>{Nic("eth0", 100, 100, 10, 10)};
    ASSERT_TRUE(rig.Disk());
    ASSERT_TRUE(rig.Network());

    rig.clock.AdvanceSeconds(step);
    // Every counter rises, so the missing rates can only come from the clock and not from a
    // counter reset.
    rig.reader.disk_io = {{"/", DiskIo(200, 20, 200, 20, 5, 5)}};
    rig.reader.net_io =
        std::vector<host::NetIoCounters>{Nic("eth0", 200, 200, 20, 20)};
    std::optional<service::DiskCurrentMonitor> disk = rig.Disk();
    ASSERT_EQ(disk->disklist_size(), 1);
    EXPECT_TRUE(WithoutRates(disk->disklist(0)));
    EXPECT_EQ(disk->disklist(0).total(), 1000u);
    EXPECT_THAT(Names(*rig.Network()), IsEmpty());

    // Those counters are the baseline of the next firing.
    rig.clock.AdvanceSeconds(4.0);
    rig.reader.disk_io = {{"/", DiskIo(600, 20, 200, 20)}};
    rig.reader.net_io =
        std::vector<host::NetIoCounters>{Nic("eth0", 600, 200, 20, 20)};
    // (600 - 200) / 4 s = 100. After the step of -3 the firings fall at 1, -2 and 2 s, so the
    // noted time has to follow the clock backwards too: measuring from 1 s would give 400.
    EXPECT_EQ(rig.Disk()->disklist(0).readbytes(), 100.0);
    EXPECT_EQ(rig.Network()->networklist(0).netbytesrecv(), 100.0);
  }
}

TEST(RatesTest, ReadingsThatFailGiveAMessageWithWhatCameBack) {
  Rig rig;
  ASSERT_FALSE(rig.Disk());
  ASSERT_FALSE(rig.Network());
  rig.clock.AdvanceSeconds(1.0);
  rig.reader.partitions = absl::NotFoundError("open /proc/self/mountinfo");
  rig.reader.net_io = absl::NotFoundError("open /proc/net/dev");
  std::optional<service::DiskCurrentMonitor> disk = rig.Disk();
  // A failed reading does not cancel the message: it goes out with its system number and an empty
  // list.
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->disklist_size(), 0);
  EXPECT_EQ(disk->sysno(), "SYS-01");
  std::optional<service::NetworkCurrentMonitor> net = rig.Network();
  ASSERT_TRUE(net);
  EXPECT_EQ(net->networklist_size(), 0);

  // Partitions without counters: sizes only.
  rig.clock.AdvanceSeconds(1.0);
  rig.reader.partitions = std::vector<host::Partition>{Mount("/")};
  rig.reader.usage["/"] = {1000, 400, 600};
  // Sizes come from the partitions and their usage, so losing the counters costs only the rates.
  rig.reader.disk_io = absl::NotFoundError("open /proc/diskstats");
  disk = rig.Disk();
  ASSERT_EQ(disk->disklist_size(), 1);
  EXPECT_EQ(disk->disklist(0).used(), 600u);
  EXPECT_TRUE(WithoutRates(disk->disklist(0)));
}

TEST(PushSampleTest, AFailedSendStillAdvancesTheTables) {
  Rig rig;
  rig.reader.partitions = std::vector<host::Partition>{Mount("/")};
  rig.reader.usage["/"] = {1000, 400, 600};
  const std::string refused =
      "rpc error: code = Unavailable desc = connection refused";
  // Collects what was handed to the send functions, including messages whose send then fails,
  // because they are stored before the failure is returned.
  std::vector<service::DiskCurrentMonitor> disks;
  std::vector<service::NetworkCurrentMonitor> nets;
  bool fail = false;
  auto send_disk = [&](const service::DiskCurrentMonitor& m)
      -> absl::StatusOr<service::ResultResponse> {
    disks.push_back(m);
    if (fail) return absl::UnavailableError(refused);
    return service::ResultResponse();
  };
  auto send_net = [&](const service::NetworkCurrentMonitor& m)
      -> absl::StatusOr<service::ResultResponse> {
    nets.push_back(m);
    if (fail) return absl::UnavailableError(refused);
    return service::ResultResponse();
  };
  // Fires disk and network once each and returns the log entries made meanwhile, so an empty
  // result means that neither push logged anything.
  auto fire = [&] {
    return LoggedBy([&] {
      PushDiskSample(rig.reader, rig.tables, rig.context, send_disk);
      PushNetworkSample(rig.reader, rig.tables, rig.context, send_net);
    });
  };

  EXPECT_THAT(fire(), IsEmpty());
  EXPECT_TRUE(disks.empty() && nets.empty());  // the first firing sends none

  rig.clock.AdvanceSeconds(1.0);
  rig.reader.disk_io = {{"/", DiskIo(100, 10, 100, 10)}};
  rig.reader.net_io =
      std::vector<host::NetIoCounters>{Nic("eth0", 100, 100, 10, 10)};
  EXPECT_THAT(fire(), IsEmpty());
  rig.clock.AdvanceSeconds(1.0);
  rig.reader.disk_io = {{"/", DiskIo(500, 10, 100, 10)}};
  rig.reader.net_io =
      std::vector<host::NetIoCounters>{Nic("eth0", 500, 100, 10, 10)};
  fail = true;
  // One entry from each push. The first failure does not stop the second, and the status message
  // is logged as it is.
  EXPECT_THAT(fire(), ElementsAre(LogEntry("ERROR", refused),
                                  LogEntry("ERROR", refused)));

  rig.clock.AdvanceSeconds(2.0);
  rig.reader.disk_io = {{"/", DiskIo(700, 10, 100, 10)}};
  rig.reader.net_io =
      std::vector<host::NetIoCounters>{Nic("eth0", 900, 100, 10, 10)};
  fail = false;
  EXPECT_THAT(fire(), IsEmpty());
  // The failed message is among the three; the very first firing added none.
  ASSERT_EQ(disks.size(), 3u);
  ASSERT_EQ(nets.size(), 3u);
  // Measured from the firing whose send failed.
  EXPECT_EQ(disks[2].disklist(0).readbytes(), 100.0);
  // (900 - 500) / 2 s = 200, again from the counters of the failed firing.
  EXPECT_EQ(nets[2].networklist(0).netbytesrecv(), 200.0);
}

// A gate that holds the first firing to reach it until the test opens it;
// later ones pass.
struct Gate {
  // Guards both flags; the one condition variable announces changes to either of them.
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false;
  bool open = false;

  // The arrived flag, not open, decides who waits: a second caller returns at once even while the
  // gate is still shut. Waiting releases the mutex, so the test can get in to see the arrival and
  // open the gate.
  void Pass() {
    std::unique_lock<std::mutex> lock(mu);
    if (arrived) return;
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void WaitForArrival() {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is checked before waiting, so an arrival that happened earlier is not missed.
    cv.wait(lock, [&] { return arrived; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    // Stays set, so opening the gate before the held firing starts to wait would work as well.
    open = true;
    cv.notify_all();
  }
};

TEST(SampleDiskTest, AFiringOvertakenByTheNextNeverMixesReadings) {
  Rig rig;
  rig.reader.partitions = std::vector<host::Partition>{Mount("/")};
  rig.reader.usage["/"] = {1000, 400, 600};
  ASSERT_FALSE(rig.Disk());
  rig.clock.AdvanceSeconds(1.0);
  rig.reader.disk_io = {{"/", DiskIo(1000, 100, 3000, 300)}};  // reading R2
  ASSERT_TRUE(rig.Disk());

  // Firing A notes its time, reads R3 and is held before storing it.
  rig.clock.AdvanceSeconds(1.0);
  rig.reader.disk_io = {{"/", DiskIo(2000, 200, 6000, 600)}};
  Gate gate;
  // Runs inside the disk counter reading, after A has noted its time and before its counters are
  // compared with the stored ones. B runs through the same hook but passes straight on.
  rig.reader.while_reading_disk_io = [&gate] { gate.Pass(); };
  std::optional<service::DiskCurrentMonitor> a;
  std::thread firing_a([&] { a = rig.Disk(); });
  // Needed before the clock and the reading change: otherwise A might note the later time or read
  // R4 itself.
  gate.WaitForArrival();

  // Firing B overtakes it with reading R4, against R2 over the time since A.
  rig.clock.AdvanceSeconds(2.0);
  rig.reader.disk_io = {{"/", DiskIo(5000, 500, 15000, 1500)}};
  std::optional<service::DiskCurrentMonitor> b = rig.Disk();
  gate.Open();
  // The join makes A's result visible to this thread; a must not be read before it.
  firing_a.join();

  ASSERT_TRUE(b);
  // A noted its time at 2 s and B runs at 4 s, so (5000 - 1000) / 2 s = 2000. The baseline is R2
  // because A has not stored R3 yet.
  EXPECT_EQ(b->disklist(0).readbytes(), 2000.0);
  EXPECT_EQ(b->disklist(0).readcount(), 200.0);
  EXPECT_EQ(b->disklist(0).writebytes(), 6000.0);
  EXPECT_EQ(b->disklist(0).writecount(), 600.0);
  // A finds R4 stored, newer than its own R3: no rates rather than a mix.
  ASSERT_TRUE(a);
  // From A's side the counters went back from 5000 to 2000, which is treated like a counter reset:
  // no rates, and its own reading is stored.
  EXPECT_TRUE(WithoutRates(a->disklist(0)));

  // R3 is the baseline now, whole.
  rig.clock.AdvanceSeconds(1.0);
  rig.reader.disk_io = {{"/", DiskIo(2100, 210, 6300, 630)}};
  std::optional<service::DiskCurrentMonitor> c = rig.Disk();
  // (2100 - 2000) / 1 s = 100 against R3. The other three figures fit the same pair, so R3 was
  // stored as a whole; with any counter left over from R4 that counter would have fallen and no
  // rates would come out.
  EXPECT_EQ(c->disklist(0).readbytes(), 100.0);
  EXPECT_EQ(c->disklist(0).readcount(), 10.0);
  EXPECT_EQ(c->disklist(0).writebytes(), 300.0);
  EXPECT_EQ(c->disklist(0).writecount(), 30.0);
}

// A reader whose every reading k gives counters in fixed proportion to k, so
// that rates taken between two whole readings keep those proportions and a
// mix of two readings does not. Safe for concurrent use.
class ProportionalReader final : public host::HostReader {
 public:
  absl::StatusOr<std::vector<host::Partition>> Partitions(bool) override {
    return std::vector<host::Partition>{Mount("/")};
  }
  absl::StatusOr<host::DiskUsage> Usage(const std::string&) override {
    return host::DiskUsage{1000, 400, 600};
  }
  absl::StatusOr<std::map<std::string, host::DiskIoCounters>> DiskIo()
      override {
    // The atomic increment gives each call its own k, starting at 1, so eth0 never shows zero
    // received bytes. Disk and network draw from the same count, which leaves gaps in k for each
    // of them but does not change the proportions.
    const uint64_t k = ++readings_;
    // The helper is called with its namespace because the member function of the same name hides
    // it inside this class.
    return std::map<std::string, host::DiskIoCounters>{
        {"/", monitor::DiskIo(1000 * k, 10 * k, 3000 * k, 30 * k)}};
  }
  absl::StatusOr<std::vector<host::NetIoCounters>> NetIo() override {
    const uint64_t k = ++readings_;
    return std::vector<host::NetIoCounters>{
        Nic("eth0", 1000 * k, 2000 * k, 10 * k, 20 * k)};
  }
  // The remaining readings exist to complete the interface and return fixed values; the two
  // samplers under test are about disks and networks.
  absl::StatusOr<double> CpuBusyPercent() override { return 0.0; }
  absl::StatusOr<uint64_t> SocketCount() override { return 0; }
  absl::StatusOr<host::LoadAverages> LoadAvg() override {
    return host::LoadAverages();
  }
  absl::StatusOr<host::MemoryStats> Memory() override {
    return host::MemoryStats();
  }
  absl::StatusOr<host::SwapStats> Swap() override { return host::SwapStats(); }
  absl::StatusOr<host::HostInfo> Info() override { return host::HostInfo(); }
  absl::StatusOr<int> CpuCount(bool) override { return 1; }

 private:
  std::atomic<uint64_t> readings_{0};
};

TEST(RatesTest, ConcurrentFiringsOnlyPairWholeReadings) {
  // A monotonic clock that moves a millisecond at every reading.
  class TickingClock final : public testing::ManualClock {
   public:
    SteadyTime SteadyNow() override {
      // Each reading of the clock gives a different time, so no two firings note the same moment,
      // yet a firing that is overtaken can still see time run backwards.
      return SteadyTime(std::chrono::milliseconds(++ticks_));
    }

   private:
    std::atomic<int64_t> ticks_{0};
  };
  TickingClock clock;
  // Shared by all the threads, as are the reader and the clock; this is the state the test puts
  // under contention.
  RateTables tables;
  ProportionalReader reader;
  SampleContext context(clock);
  std::mutex mu;
  std::vector<service::DiskCurrentMonitor> disks;
  std::vector<service::NetworkCurrentMonitor> nets;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        std::optional<service::DiskCurrentMonitor> d =
            SampleDisk(reader, tables, context);
        std::optional<service::NetworkCurrentMonitor> n =
            SampleNetwork(reader, tables, context);
        // Taken only after both samples are done. Locking earlier would run the firings one after
        // another and take away the overlap this test is about.
        std::lock_guard<std::mutex> lock(mu);
        if (d) disks.push_back(*d);
        if (n) nets.push_back(*n);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  int disk_rates = 0;
  for (const service::DiskCurrentMonitor& m : disks) {
    ASSERT_EQ(m.disklist_size(), 1);
    const service::MonitorCurrentDiskInfo& e = m.disklist(0);
    // Expected for firings that had no baseline or were overtaken by a newer one; such an entry
    // has no proportions to check.
    if (WithoutRates(e)) continue;
    ++disk_rates;
    EXPECT_GT(e.readbytes(), 0);
    // The rates are rounded to four decimals, so each may be off by 0.00005; tripled and added to
    // the other side's error this is 0.0002, well inside the tolerance.
    EXPECT_NEAR(e.writebytes(), 3 * e.readbytes(), 1e-3);
    EXPECT_NEAR(e.readcount(), e.readbytes() / 100, 1e-3);
    EXPECT_NEAR(e.writecount(), 3 * e.readcount(), 1e-3);
  }
  int net_rates = 0;
  for (const service::NetworkCurrentMonitor& m : nets) {
    for (const service::MonitorCurrentNetworkInfo& e : m.networklist()) {
      ++net_rates;
      EXPECT_GT(e.netbytesrecv(), 0);
      EXPECT_NEAR(e.netbytessent(), 2 * e.netbytesrecv(), 1e-3);
      EXPECT_NEAR(e.netpacketsrecv(), e.netbytesrecv() / 100, 1e-3);
      EXPECT_NEAR(e.netpacketssent(), 2 * e.netpacketsrecv(), 1e-3);
    }
  }
  // Guards against an empty success: if each firing had come out without rates, the loops above
  // would have checked nothing.
  EXPECT_GT(disk_rates, 0);
  EXPECT_GT(net_rates, 0);
  // Of 400 firings of each, exactly one was the first.
  EXPECT_EQ(disks.size(), 399u);
  EXPECT_EQ(nets.size(), 399u);
}

}  // namespace
}  // namespace monitor
