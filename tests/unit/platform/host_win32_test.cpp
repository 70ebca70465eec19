// The Win32 host reader on this (wine or Windows) host: sane records from
// every operation, each within its time limit; and, with stand-in readings
// that hang, what the limits do.
#include "platform/windows/host_win32.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "gates.h"
#include "platform/host.h"
#include "thread_count.h"

namespace monitor::host {
namespace {

using ::monitor::testing::Gates;
using ::monitor::testing::SettledThreadCount;
using ::monitor::testing::ThreadCount;
using ::monitor::testing::ThreadCountSettledAt;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;

// This host's reader, made once for the whole test program (the CPU figure
// measures from the previous reading on the same reader).
HostReader& SystemHost() {
  // Ownership is given up and nothing deletes the reader, so it is still there at exit even if a
  // helper thread is stuck in one of its readings.
  static HostReader* const reader = NewSystemHostReader().release();
  return *reader;
}

TEST(Win32HostTest, CpuBusyAfterABusyLoopIsAPercentage) {
  HostReader& host = SystemHost();
  // This first call moves the reference to now, so the second one covers little more than the busy
  // loop and not the time since the reader was made.
  ASSERT_TRUE(host.CpuBusyPercent().ok());
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // Being volatile, the counter has to be written on each pass, which keeps the processor working
  // for the whole 300 ms.
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  auto busy = host.CpuBusyPercent();
  ASSERT_TRUE(busy.ok()) << busy.status();
  EXPECT_GE(*busy, 0);
  EXPECT_LE(*busy, 100);
}

TEST(Win32HostTest, MemoryAndCommitFiguresAddUp) {
  auto memory = SystemHost().Memory();
  ASSERT_TRUE(memory.ok()) << memory.status();
  EXPECT_GT(memory->total, 0u);
  // The figures are unsigned: free above total would make the subtraction in the next check wrap
  // around to a huge number.
  EXPECT_LE(memory->free, memory->total);
  EXPECT_EQ(memory->used, memory->total - memory->free);

  auto swap = SystemHost().Swap();
  ASSERT_TRUE(swap.ok()) << swap.status();
  EXPECT_GT(swap->total, 0u);
  EXPECT_EQ(swap->total, swap->used + swap->free);
}

TEST(Win32HostTest, HostInfoAndCpuCounts) {
  auto info = SystemHost().Info();
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_FALSE(info->hostname.empty());
  EXPECT_EQ(info->os, "windows");
  EXPECT_TRUE(absl::StartsWith(info->platform, "Microsoft ")) << info->platform;
  EXPECT_FALSE(info->platform_family.empty());
  EXPECT_FALSE(info->kernel_version.empty());
  // The platform version starts with the kernel version and may carry more after it, so the two
  // need not be equal.
  EXPECT_TRUE(absl::StartsWith(info->platform_version, info->kernel_version));

  auto logical = SystemHost().CpuCount(true);
  auto physical = SystemHost().CpuCount(false);
  ASSERT_TRUE(logical.ok()) << logical.status();
  ASSERT_TRUE(physical.ok()) << physical.status();
  EXPECT_GE(*logical, 1);
  EXPECT_GE(*physical, 1);
  EXPECT_GE(*logical, *physical);
}

TEST(Win32HostTest, DriveCIsAPartitionWithUsage) {
  auto partitions = SystemHost().Partitions(true);
  ASSERT_TRUE(partitions.ok()) << partitions.status();
  EXPECT_THAT(*partitions, Contains(Field(&Partition::mountpoint, "C:")));
  for (const Partition& p : *partitions) {
    // A mount point is a letter and a colon with no backslash, and the device has the same name,
    // since a drive is known here by its letter alone.
    EXPECT_EQ(p.mountpoint.size(), 2u) << p.mountpoint;
    EXPECT_EQ(p.device, p.mountpoint);
  }
  auto usage = SystemHost().Usage("C:");
  ASSERT_TRUE(usage.ok()) << usage.status();
  EXPECT_GT(usage->total, 0u);
  EXPECT_EQ(usage->used, usage->total - usage->free);
}

TEST(Win32HostTest, UsageOfAMissingDriveFails) {
  auto partitions = SystemHost().Partitions(true);
  ASSERT_TRUE(partitions.ok());
  std::string missing;
  // Takes the first letter from Q to Y that is free, and fails below if none is.
  for (char letter = 'Q'; letter <= 'Y' && missing.empty(); ++letter) {
    const std::string name = std::string(1, letter) + ":";
    bool used = false;
    for (const Partition& p : *partitions) used = used || p.mountpoint == name;
    // The partition list alone is not enough, because a drive whose volume gives no answer is left
    // out of it. The system's mask has bit 0 for A:, so Q: is bit 16.
    if (!used && GetLogicalDrives() & (1u << (letter - 'A'))) used = true;
    if (!used) missing = name;
  }
  ASSERT_FALSE(missing.empty());
  auto usage = SystemHost().Usage(missing);
  ASSERT_FALSE(usage.ok());
  EXPECT_THAT(std::string(usage.status().message()),
              ::testing::StartsWith("usage of " + missing + ": "));
}

TEST(Win32HostTest, DiskCountersAreKeyedByDriveName) {
  auto counters = SystemHost().DiskIo();
  ASSERT_TRUE(counters.ok()) << counters.status();
  // No counters at all is a valid answer and not an error, so the form of the keys can only be
  // checked where some drive supplied them.
  if (counters->empty()) {
    GTEST_SKIP() << "IOCTL_DISK_PERFORMANCE answered for no fixed drive "
                    "(wine does not implement it)";
  }
  for (const auto& [name, c] : *counters) {
    EXPECT_EQ(name.size(), 2u) << name;
    EXPECT_EQ(name[1], ':');
  }
}

TEST(Win32HostTest, AListeningSocketIsCounted) {
  WSADATA wsa;
  // Winsock has to be started before the first socket call, and each successful start is matched
  // by the WSACleanup below.
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(s, 1), 0);
  auto count = SystemHost().SocketCount();
  // The count is taken while the socket listens, and the socket is closed before the result is
  // checked so that a failed assertion does not leave it open.
  closesocket(s);
  WSACleanup();
  ASSERT_TRUE(count.ok()) << count.status();
  // Other programs have sockets too, so only a lower bound can be stated: the one opened here.
  EXPECT_GE(*count, 1u);
}

TEST(Win32HostTest, NetworkCountersNameTheirInterfaces) {
  auto interfaces = SystemHost().NetIo();
  ASSERT_TRUE(interfaces.ok()) << interfaces.status();
  for (const NetIoCounters& c : *interfaces) EXPECT_FALSE(c.name.empty());
}

TEST(Win32HostTest, LoadAveragesAreNonNegative) {
  auto load = SystemHost().LoadAvg();
  // Only an error naming this counter leads to a skip; any other failure falls through to the
  // assertion below and fails the test.
  if (!load.ok() &&
      absl::StrContains(load.status().message(), "Processor Queue Length")) {
    GTEST_SKIP() << "no PDH counter \\System\\Processor Queue Length here "
                    "(wine lacks it): "
                 << load.status();
  }
  ASSERT_TRUE(load.ok()) << load.status();
  EXPECT_GE(load->load1, 0);
  EXPECT_GE(load->load5, 0);
  EXPECT_GE(load->load15, 0);
}

// Every operation of the system reader, with the limit of its reading.
struct Operation {
  // Also the name of the gate that the hanging tests hold, so it must match the string passed to
  // Pass in GatedSources exactly.
  const char* name;
  absl::Duration limit;
  std::function<absl::Status(HostReader&)> call;
};

std::vector<Operation> Operations() {
  return {
      {"CpuBusyPercent", win32::kCpuTimesLimit,
       [](HostReader& h) { return h.CpuBusyPercent().status(); }},
      {"SocketCount", win32::kSocketCountLimit,
       [](HostReader& h) { return h.SocketCount().status(); }},
      {"LoadAvg", win32::kLoadLimit,
       [](HostReader& h) { return h.LoadAvg().status(); }},
      {"Memory", win32::kMemoryLimit,
       [](HostReader& h) { return h.Memory().status(); }},
      {"Swap", win32::kSwapLimit,
       [](HostReader& h) { return h.Swap().status(); }},
      {"Info", win32::kInfoLimit,
       [](HostReader& h) { return h.Info().status(); }},
      {"CpuCount", win32::kCpuCountsLimit,
       [](HostReader& h) { return h.CpuCount(true).status(); }},
      // The drive list, then every drive's volume side by side.
      {"Partitions", win32::kDriveListLimit + win32::kVolumeLimit,
       [](HostReader& h) { return h.Partitions(true).status(); }},
      {"Usage", win32::kUsageLimit,
       [](HostReader& h) { return h.Usage("C:").status(); }},
      {"DiskIo", win32::kDiskIoLimit,
       [](HostReader& h) { return h.DiskIo().status(); }},
      {"NetIo", win32::kNetIoLimit,
       [](HostReader& h) { return h.NetIo().status(); }},
  };
}

// Allowance for thread start and scheduling on top of a limit, so that a busy machine does not
// fail the timing checks.
constexpr absl::Duration kMargin = absl::Seconds(1);

TEST(Win32HostBoundsTest, EveryReadingOfThisHostAnswersWithinItsLimit) {
  HostReader& host = SystemHost();
  for (const Operation& op : Operations()) {
    const absl::Time start = absl::Now();
    const absl::Status status = op.call(host);
    const absl::Duration took = absl::Now() - start;
    std::printf("%-15s %8.1f ms  %s\n", op.name,
                absl::ToDoubleMilliseconds(took),
                status.ok() ? "ok" : std::string(status.message()).c_str());
    EXPECT_LE(took, op.limit + kMargin) << op.name;
    if (!status.ok()) {
      // Only a reading that did not answer may fail here; wine lacks the
      // load counter, which the load test above skips for.
      EXPECT_TRUE(absl::IsDeadlineExceeded(status) ||
                  absl::StrContains(status.message(), "Processor Queue Length"))
          << op.name << ": " << status;
    }
  }
}

TEST(Win32HostBoundsTest, RepeatedReadingsLeaveNoThreadsBehind) {
  HostReader& host = SystemHost();
  const std::vector<Operation> ops = Operations();
  // A first round before counting, so that threads the system's libraries start on first use and
  // then keep are not taken for leaks.
  for (const Operation& op : ops) op.call(host).IgnoreError();
  const int before = SettledThreadCount();
  ASSERT_GT(before, 0);
  // A reading of this host that hangs may keep one thread: one per key.
  int may_hang = 0;
  for (int round = 0; round < 5; ++round) {
    for (const Operation& op : ops) {
      const absl::Time start = absl::Now();
      const absl::Status status = op.call(host);
      // Counted at every round although a key holds at most one thread, so the allowance can be
      // larger than what is really stuck but not smaller.
      if (absl::IsDeadlineExceeded(status)) ++may_hang;
      // Drives whose volume does not answer are left out without an error.
      if (op.name == std::string("Partitions") &&
          absl::Now() - start >= win32::kVolumeLimit) {
        // The number of set bits is the number of drive letters: a mask with only C: and D: set
        // adds 2. Which drives failed to answer is not known here, so all of them are allowed for.
        may_hang += std::popcount(static_cast<uint32_t>(GetLogicalDrives()));
      }
    }
  }
  // Helper threads end a little after their caller has its answer, so the count is given time to
  // come back down.
  const int after = ThreadCountSettledAt(before);
  std::printf("threads: %d before, %d after 5 rounds of %zu readings\n", before,
              after, ops.size());
  EXPECT_LE(after, before + may_hang);
}

// Stand-in readings that answer at once unless the test holds their gate,
// named after the operation that reads them ("Partitions" for the drive
// list, "volume D:" for a drive's volume).
win32::Sources GatedSources(std::shared_ptr<Gates> g) {
  using win32::DriveKind;
  using win32::DriveVolume;
  // Every function below holds its own share of the gates, which stay valid for a stuck helper
  // thread even after the test has let go of them. Each passes its gate before answering, so
  // holding a gate blocks that reading alone.
  win32::Sources s;
  s.cpu_times = [g] {
    g->Pass("CpuBusyPercent");
    // The same figures come back each time, so no time seems to pass between two readings. The
    // operation is still expected to succeed after a release.
    return absl::StatusOr<win32::CpuTimes>(win32::CpuTimes{1, 2});
  };
  s.socket_count = [g] {
    g->Pass("SocketCount");
    return absl::StatusOr<uint64_t>(12);
  };
  s.load = [g] {
    g->Pass("LoadAvg");
    return absl::StatusOr<LoadAverages>(LoadAverages{0.5, 0.25, 0.125});
  };
  s.memory = [g] {
    g->Pass("Memory");
    return absl::StatusOr<MemoryStats>(MemoryStats{100, 40, 60});
  };
  s.swap = [g] {
    g->Pass("Swap");
    return absl::StatusOr<SwapStats>(SwapStats{200, 50, 150});
  };
  s.info = [g] {
    g->Pass("Info");
    HostInfo info;
    info.hostname = "stand-in";
    info.os = "windows";
    return absl::StatusOr<HostInfo>(info);
  };
  s.cpu_counts = [g] {
    g->Pass("CpuCount");
    return absl::StatusOr<win32::CpuCounts>(win32::CpuCounts{2, 4});
  };
  s.drives = [g] {
    g->Pass("Partitions");
    // The drives cover the cases the reader tells apart: A: fails with an error, Z: is remote, and
    // C:, D: and E: are fixed, of which the tests hang two.
    return absl::StatusOr<std::vector<std::string>>(
        std::vector<std::string>{"A:", "C:", "D:", "E:", "Z:"});
  };
  s.volume = [g](const std::string& drive) -> absl::StatusOr<DriveVolume> {
    g->Pass("volume " + drive);
    if (drive == "A:") return absl::UnavailableError("volume of A:: no medium");
    if (drive == "Z:") return DriveVolume{DriveKind::kRemote, "NTFS", "rw"};
    return DriveVolume{DriveKind::kFixed, "NTFS", "rw"};
  };
  // The drive asked for is ignored, so usage has a single gate whatever path the caller gives.
  s.usage = [g](const std::string&) {
    g->Pass("Usage");
    return absl::StatusOr<DiskUsage>(DiskUsage{100, 25, 75});
  };
  s.disk_io = [g] {
    g->Pass("DiskIo");
    return absl::StatusOr<std::map<std::string, DiskIoCounters>>(
        std::map<std::string, DiskIoCounters>{{"C:", DiskIoCounters{}}});
  };
  s.net_io = [g] {
    g->Pass("NetIo");
    NetIoCounters eth;
    eth.name = "Ethernet";
    eth.bytes_recv = 1;
    return absl::StatusOr<std::vector<NetIoCounters>>(
        std::vector<NetIoCounters>{eth});
  };
  return s;
}

// What a hung reading did to the callers of one operation.
struct HungOutcome {
  absl::Status first;
  absl::Duration first_took;
  absl::Status second;
  absl::Duration second_took;
  int reads_while_hung = 0;
  // Starts as an error, so that an outcome never filled in cannot pass for a success.
  absl::Status after_release = absl::UnknownError("not read");
};

// Each call has gates and a reader of its own, so several can run at once without holding up each
// other's readings.
HungOutcome HangOne(const Operation& op) {
  auto gates = std::make_shared<Gates>();
  std::unique_ptr<HostReader> reader =
      win32::NewWin32HostReader(GatedSources(gates));
  const std::string gate = op.name;
  // Making the reader may already take a reading, such as a CPU reference. That one is subtracted
  // later, and the gate is held only after it, or construction itself could hang.
  const int reads_before = gates->Passes(gate);
  gates->Hold(gate);
  HungOutcome out;
  absl::Time start = absl::Now();
  out.first = op.call(*reader);
  out.first_took = absl::Now() - start;
  start = absl::Now();
  // The first reading is still stuck when this call is made, so it shows what a second caller
  // meets.
  out.second = op.call(*reader);
  out.second_took = absl::Now() - start;
  // Taken before the release, since the retries below start new readings and would raise the
  // count.
  out.reads_while_hung = gates->Passes(gate) - reads_before;
  gates->ReleaseAll();
  // The stuck reading returns; then the operation reads afresh.
  for (int i = 0; i < 500; ++i) {
    // Tried again because the stuck helper needs a moment to finish after its gate opens. Pauses
    // add up to at most 5 seconds, and the last status is kept if none succeeds.
    out.after_release = op.call(*reader);
    if (out.after_release.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

TEST(Win32HostBoundsTest, AHungReadingFailsItsCallerInTimeAndTheNextAtOnce) {
  const int before = SettledThreadCount();
  const std::vector<Operation> ops = Operations();
  // One hung reading per operation, all at once, to keep the test short.
  std::vector<HungOutcome> outcomes(ops.size());
  {
    std::vector<std::thread> runs;
    for (size_t i = 0; i < ops.size(); ++i) {
      // The vector has its full size before any thread starts and each thread writes only its own
      // element, so no lock is needed. The index is copied, as the loop goes on changing it.
      runs.emplace_back([&, i] { outcomes[i] = HangOne(ops[i]); });
    }
    for (std::thread& t : runs) t.join();
  }
  for (size_t i = 0; i < ops.size(); ++i) {
    const Operation& op = ops[i];
    const HungOutcome& out = outcomes[i];
    SCOPED_TRACE(op.name);
    std::printf(
        "%-15s hung: failed after %6.0f ms (limit %s), again after "
        "%4.0f ms\n",
        op.name, absl::ToDoubleMilliseconds(out.first_took),
        absl::FormatDuration(op.limit).c_str(),
        absl::ToDoubleMilliseconds(out.second_took));
    EXPECT_TRUE(absl::IsDeadlineExceeded(out.first)) << out.first;
    // For Partitions the held gate is that of the drive list, which comes first and has a limit of
    // its own. The message names that limit, while the table's figure also includes the time for
    // the volumes.
    EXPECT_THAT(std::string(out.first.message()),
                ::testing::EndsWith(
                    ": no answer within " +
                    absl::FormatDuration(op.name == std::string("Partitions")
                                             ? win32::kDriveListLimit
                                             : op.limit)));
    // Shows that the first caller really waited for an answer and was not refused at once. It also
    // means that no limit in the table may be set below about a second.
    EXPECT_GE(out.first_took, absl::Milliseconds(900));
    EXPECT_LE(out.first_took, op.limit + kMargin);
    EXPECT_TRUE(absl::IsDeadlineExceeded(out.second)) << out.second;
    EXPECT_LT(out.second_took, absl::Milliseconds(500));
    // The second caller must not start another reading, or each call to a hung source would tie up
    // one more thread.
    EXPECT_EQ(out.reads_while_hung, 1);
    EXPECT_TRUE(out.after_release.ok()) << out.after_release;
  }
  // Every helper has ended now that nothing hangs.
  EXPECT_LE(ThreadCountSettledAt(before), before);
}

TEST(Win32HostBoundsTest, HungDrivesAreLeftOutTogetherWithinOneLimit) {
  auto gates = std::make_shared<Gates>();
  std::unique_ptr<HostReader> reader =
      win32::NewWin32HostReader(GatedSources(gates));
  // Two drives hang so that waiting in parallel can be told from waiting in turn: one after the
  // other they would take two volume limits.
  gates->Hold("volume D:");
  gates->Hold("volume E:");
  absl::Time start = absl::Now();
  absl::StatusOr<std::vector<Partition>> partitions = reader->Partitions(true);
  const absl::Duration took = absl::Now() - start;
  ASSERT_TRUE(partitions.ok()) << partitions.status();
  // A: has no medium, D: and E: do not answer; Z: is a network drive.
  EXPECT_THAT(*partitions, ElementsAre(Field(&Partition::mountpoint, "C:"),
                                       Field(&Partition::mountpoint, "Z:")));
  // The drive list answers at once here, so a single volume limit covers the whole call.
  EXPECT_LE(took, win32::kVolumeLimit + kMargin);
  // Network drives only when all are asked for; the hung drives fail at once.
  start = absl::Now();
  // The gates are still held, so the readings of D: and E: from the first call are still stuck.
  // Without all, the remote Z: is dropped as well and only C: is left.
  partitions = reader->Partitions(false);
  EXPECT_LT(absl::Now() - start, absl::Milliseconds(500));
  ASSERT_TRUE(partitions.ok()) << partitions.status();
  EXPECT_THAT(*partitions, ElementsAre(Field(&Partition::mountpoint, "C:")));
  // Still one after two calls: the second was turned away without a new reading of the drive.
  EXPECT_EQ(gates->Passes("volume D:"), 1);
  // Lets the two stuck helper threads finish, so that they are not left blocked for the rest of
  // the program.
  gates->ReleaseAll();
}

}  // namespace
}  // namespace monitor::host
