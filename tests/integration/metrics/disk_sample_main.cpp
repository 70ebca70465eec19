// Fires the disk sampler three times over this host's reader, as the agent
// does, and writes each report it would send, serialized, to
// <directory>/report-<n>.bin. Run by disk_names_test inside a mount
// namespace of its own, so that it sees the mounts made there.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "metrics/rates.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: disk_sample <directory>\n";
    return 2;
  }
  const std::string directory = argv[1];
  std::unique_ptr<monitor::host::HostReader> reader =
      monitor::host::NewSystemHostReader();
  monitor::RateTables tables;
  monitor::SampleContext context(monitor::SystemClock());
  context.sys_no = "disk-sample";
  int written = 0;
  for (int firing = 0; firing < 3; ++firing) {
    std::optional<service::DiskCurrentMonitor> report =
        monitor::SampleDisk(*reader, tables, context);
    if (!report) continue;
    std::ofstream out(
        directory + "/report-" + std::to_string(++written) + ".bin",
        std::ios::binary);
    if (!report->SerializeToOstream(&out) || !out.flush()) {
      std::cerr << "cannot write report " << written << "\n";
      return 1;
    }
  }
  std::cout << written << " reports\n";
  return 0;
}
