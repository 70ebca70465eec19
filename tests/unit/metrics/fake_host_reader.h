// A host reader whose figures and failures the test sets.
#ifndef MONITOR_TESTS_UNIT_METRICS_FAKE_HOST_READER_H_
#define MONITOR_TESTS_UNIT_METRICS_FAKE_HOST_READER_H_

#include <string>
#include <vector>

#include "platform/host.h"

namespace monitor::testing {

// Each field is the answer its method returns, either a figure or an error status, so a test can
// fail one reading and leave the others working. Untouched fields answer with success and zero
// values.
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
  // A method adds its label before it returns, so failed readings are listed too. Tests compare or
  // clear this to see what one step has read.
  std::vector<std::string> calls;  // readings in the order they were made

  absl::StatusOr<double> CpuBusyPercent() override {
    calls.push_back("cpu");
    return cpu;
  }
  absl::StatusOr<uint64_t> SocketCount() override {
    calls.push_back("sockets");
    return sockets;
  }
  absl::StatusOr<host::LoadAverages> LoadAvg() override {
    calls.push_back("load");
    return load;
  }
  absl::StatusOr<host::MemoryStats> Memory() override {
    calls.push_back("memory");
    return memory;
  }
  absl::StatusOr<host::SwapStats> Swap() override {
    calls.push_back("swap");
    return swap;
  }
  absl::StatusOr<host::HostInfo> Info() override {
    calls.push_back("info");
    return info;
  }
  // The flag picks both the label and the answer, so the two counts can be set, failed and traced
  // independently.
  absl::StatusOr<int> CpuCount(bool is_logical) override {
    calls.push_back(is_logical ? "logical" : "physical");
    return is_logical ? logical : physical;
  }
  // The disk and network readings have no field to set here: this one and the three below answer
  // with an Unimplemented error and leave no entry in calls.
  absl::StatusOr<std::vector<host::Partition>> Partitions(bool) override {
    return absl::UnimplementedError("partitions");
  }
  absl::StatusOr<host::DiskUsage> Usage(const std::string&) override {
    return absl::UnimplementedError("usage");
  }
  absl::StatusOr<std::map<std::string, host::DiskIoCounters>> DiskIo()
      override {
    return absl::UnimplementedError("disk io");
  }
  absl::StatusOr<std::vector<host::NetIoCounters>> NetIo() override {
    return absl::UnimplementedError("net io");
  }
};

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_UNIT_METRICS_FAKE_HOST_READER_H_
