// The Win32 host reader on this (wine or Windows) host: sane records from
// every operation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

#include "absl/strings/match.h"
#include "platform/host.h"

namespace monitor::host {
namespace {

using ::testing::Contains;
using ::testing::Field;

TEST(Win32HostTest, CpuBusyAfterABusyLoopIsAPercentage) {
  HostReader& host = SystemHost();
  ASSERT_TRUE(host.CpuBusyPercent().ok());
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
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
  for (char letter = 'Q'; letter <= 'Y' && missing.empty(); ++letter) {
    const std::string name = std::string(1, letter) + ":";
    bool used = false;
    for (const Partition& p : *partitions) used = used || p.mountpoint == name;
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
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(s, 1), 0);
  auto count = SystemHost().SocketCount();
  closesocket(s);
  WSACleanup();
  ASSERT_TRUE(count.ok()) << count.status();
  EXPECT_GE(*count, 1u);
}

TEST(Win32HostTest, NetworkCountersNameTheirInterfaces) {
  auto interfaces = SystemHost().NetIo();
  ASSERT_TRUE(interfaces.ok()) << interfaces.status();
  for (const NetIoCounters& c : *interfaces) EXPECT_FALSE(c.name.empty());
}

TEST(Win32HostTest, LoadAveragesAreNonNegative) {
  auto load = SystemHost().LoadAvg();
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

}  // namespace
}  // namespace monitor::host
