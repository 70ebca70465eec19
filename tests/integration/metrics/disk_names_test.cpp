// Disk reports of this host with a mount point that is not UTF-8: an ext4
// image on a loop device, mounted in a private mount namespace (unshare -m,
// which needs root: neither loop devices nor ext4 can be mounted from a user
// namespace), where disk_sample reads the disks as the agent does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/service.pb.h"
#include "base/utf8.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace monitor {
namespace {

using ::monitor::testing::ProcessResult;
using ::monitor::testing::ReadFile;
using ::monitor::testing::RunProcess;
using ::monitor::testing::TempDir;

namespace fs = std::filesystem;

constexpr int kCannotMount = 77;

TEST(DiskNamesTest, AMountPointThatIsNotUtf8LeavesEveryReportParsable) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "not root: an ext4 image on a loop device can only be "
                    "mounted by root (unshare -rm gives neither)";
  }
  TempDir dir;
  const std::string image = dir.Sub("disk.img");
  fs::resize_file(dir.Write("disk.img", ""), 4 << 20);
  ProcessResult mkfs = RunProcess(
      {"/bin/sh", "-c",
       "PATH=/usr/sbin:/sbin:$PATH exec mkfs.ext4 -q -F \"$0\"", image});
  ASSERT_EQ(mkfs.exit_code, 0) << mkfs.err;
  // Latin-1 bytes, a cut-off character and a valid one.
  const std::string mountpoint = dir.Sub("disk-caf\xE9-\xE6\x95-数");
  fs::create_directory(mountpoint);
  fs::create_directory(dir.Sub("reports"));

  // The mount lives as long as the namespace, that is the sampler: no mount
  // or loop device outlives the test.
  ProcessResult run = RunProcess(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
       "PATH=/usr/sbin:/sbin:$PATH; "
       "mount -t ext4 -o loop \"$0\" \"$1\" || exit 77; exec \"$2\" \"$3\"",
       image, mountpoint, DISK_SAMPLE_PATH, dir.Sub("reports")});
  if (run.exit_code == kCannotMount) {
    GTEST_SKIP() << "cannot mount a loop device in a mount namespace here: "
                 << run.err;
  }
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_EQ(run.out, "2 reports\n") << run.err;

  const std::string shown = ReplaceInvalidUtf8(mountpoint);
  ASSERT_EQ(shown, dir.Sub("disk-caf\uFFFD-\uFFFD-数"));
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    service::DiskCurrentMonitor report;
    ASSERT_TRUE(report.ParseFromString(
        ReadFile(dir.Sub("reports/report-" + std::to_string(n) + ".bin"))));
    std::vector<service::MonitorCurrentDiskInfo> ours;
    for (const service::MonitorCurrentDiskInfo& e : report.disklist()) {
      if (e.mountpoint().rfind(dir.path(), 0) == 0) ours.push_back(e);
    }
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].mountpoint(), shown);
    // Its usage was read under the name as mounted: a 4 MiB file system.
    EXPECT_GT(ours[0].total(), 2u << 20);
    EXPECT_LE(ours[0].total(), 4u << 20);
    EXPECT_LT(ours[0].used(), ours[0].total());
  }

  // Sent as mounted, the name would have made the report unreadable.
  service::DiskCurrentMonitor raw;
  raw.add_disklist()->set_mountpoint(mountpoint);
  std::string wire;
  raw.SerializeToString(&wire);
  EXPECT_FALSE(service::DiskCurrentMonitor().ParseFromString(wire));
}

}  // namespace
}  // namespace monitor
