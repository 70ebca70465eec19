// A host reader whose figures and failures the test sets.
#ifndef MONITOR_TESTS_SUPPORT_FAKE_HOST_READER_H_
#define MONITOR_TESTS_SUPPORT_FAKE_HOST_READER_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "manual_clock.h"
#include "platform/host.h"

namespace monitor::testing {

// Readings may come from several threads; the test changes the figures only
// while no reading is under way.
class FakeHostReader final : public host::HostReader {
 public:
  absl::StatusOr<double> cpu = 0.0;
  absl::StatusOr<uint64_t> sockets = uint64_t{0};
  absl::StatusOr<host::LoadAverages> load = host::LoadAverages{};
  absl::StatusOr<host::MemoryStats> memory = host::MemoryStats{};
  absl::StatusOr<host::SwapStats> swap = host::SwapStats{};
  absl::StatusOr<host::HostInfo> info = host::HostInfo{};
  absl::StatusOr<int> physical = 0;
  absl::StatusOr<int> logical = 0;
  absl::StatusOr<std::vector<host::Partition>> partitions =
      std::vector<host::Partition>{};
  std::map<std::string, host::DiskUsage> usage;  // other mount points fail
  absl::StatusOr<std::map<std::string, host::DiskIoCounters>> disk_io =
      std::map<std::string, host::DiskIoCounters>{};
  absl::StatusOr<std::vector<host::NetIoCounters>> net_io =
      std::vector<host::NetIoCounters>{};
  // Runs in DiskIo after its result is taken: a test holds a firing there.
  std::function<void()> while_reading_disk_io;
  std::vector<std::string> calls;  // readings in the order they were made

  // Notes a reading in `calls` (test code may do so too, from its clocks).
  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(calls_mu_);
    calls.push_back(std::move(call));
  }

  absl::StatusOr<double> CpuBusyPercent() override {
    Record("cpu");
    return cpu;
  }
  absl::StatusOr<uint64_t> SocketCount() override {
    Record("sockets");
    return sockets;
  }
  absl::StatusOr<host::LoadAverages> LoadAvg() override {
    Record("load");
    return load;
  }
  absl::StatusOr<host::MemoryStats> Memory() override {
    Record("memory");
    return memory;
  }
  absl::StatusOr<host::SwapStats> Swap() override {
    Record("swap");
    return swap;
  }
  absl::StatusOr<host::HostInfo> Info() override {
    Record("info");
    return info;
  }
  absl::StatusOr<int> CpuCount(bool is_logical) override {
    Record(is_logical ? "logical" : "physical");
    return is_logical ? logical : physical;
  }
  absl::StatusOr<std::vector<host::Partition>> Partitions(bool all) override {
    Record(all ? "partitions all" : "partitions");
    return partitions;
  }
  absl::StatusOr<host::DiskUsage> Usage(
      const std::string& mountpoint) override {
    Record("usage " + mountpoint);
    auto it = usage.find(mountpoint);
    if (it == usage.end()) {
      return absl::DeadlineExceededError("usage of " + mountpoint +
                                         ": no answer within 2s");
    }
    return it->second;
  }
  absl::StatusOr<std::map<std::string, host::DiskIoCounters>> DiskIo()
      override {
    Record("disk io");
    absl::StatusOr<std::map<std::string, host::DiskIoCounters>> result =
        disk_io;
    if (while_reading_disk_io) while_reading_disk_io();
    return result;
  }
  absl::StatusOr<std::vector<host::NetIoCounters>> NetIo() override {
    Record("net io");
    return net_io;
  }

 private:
  std::mutex calls_mu_;
};

// The clock of the samples: its wall reading, the time stamp, stands at
// 2024-07-28 01:30:00.750 UTC and each reading of it is noted in the
// reader's calls as "time"; its monotonic reading moves only when the test
// advances it.
class StampClock final : public ManualClock {
 public:
  explicit StampClock(FakeHostReader& reader) : reader_(reader) {}

  absl::Time Now() override {
    reader_.Record("time");
    return absl::FromUnixMillis(1722130200750);
  }

  // Moves the monotonic reading on by `seconds`, to the nanosecond.
  void AdvanceSeconds(double seconds) {
    Advance(absl::Nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(seconds))
            .count()));
  }

 private:
  FakeHostReader& reader_;
};

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_FAKE_HOST_READER_H_
