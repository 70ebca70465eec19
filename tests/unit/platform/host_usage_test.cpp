// Volume usage: statvfs on this host, and the time limit around it with a
// stand-in volume that can hang.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/host_proc.h"

namespace monitor::host::procfs {
namespace {

TEST(StatVolumeTest, SizesOfTheRootVolume) {
  struct statvfs fs;
  ASSERT_EQ(::statvfs("/", &fs), 0);
  absl::StatusOr<DiskUsage> usage = StatVolume("/");
  ASSERT_TRUE(usage.ok()) << usage.status();
  EXPECT_EQ(usage->total, static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
  EXPECT_EQ(usage->used + usage->free, usage->total);
  absl::StatusOr<DiskUsage> missing = StatVolume("/no/such/mount/point");
  EXPECT_TRUE(absl::IsNotFound(missing.status())) << missing.status();
  EXPECT_NE(missing.status().message().find("statvfs /no/such/mount/point"),
            std::string::npos);
}

// A volume whose "/mnt/nfs" hangs until released. Counts the reads of each
// mount point. Shared with the reader's helper threads.
class Volumes {
 public:
  absl::StatusOr<DiskUsage> Read(const std::string& mountpoint) {
    std::unique_lock<std::mutex> lock(mu_);
    ++reads_[mountpoint];
    if (mountpoint == "/mnt/nfs") cv_.wait(lock, [&] { return released_; });
    if (mountpoint == "/gone") {
      return absl::NotFoundError("statvfs /gone: No such file or directory");
    }
    return DiskUsage{100, 40, 60};
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Reads(const std::string& mountpoint) {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_[mountpoint];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, int> reads_;
};

// A reader of `volumes` that releases them when the test ends, so that no
// helper thread stays blocked.
struct Rig {
  explicit Rig(absl::Duration limit)
      : reader([v = volumes](const std::string& m) { return v->Read(m); },
               limit) {}
  ~Rig() { volumes->Release(); }
  std::shared_ptr<Volumes> volumes = std::make_shared<Volumes>();
  BoundedVolumeReader reader;
};

TEST(BoundedVolumeReaderTest, ResultsAndErrorsComeThrough) {
  Rig rig(absl::Seconds(30));
  absl::StatusOr<DiskUsage> usage = rig.reader.Read("/");
  ASSERT_TRUE(usage.ok()) << usage.status();
  EXPECT_EQ(usage->total, 100u);
  EXPECT_EQ(usage->used, 60u);
  absl::StatusOr<DiskUsage> gone = rig.reader.Read("/gone");
  EXPECT_TRUE(absl::IsNotFound(gone.status())) << gone.status();
  // Each call reads afresh once the previous read has returned.
  ASSERT_TRUE(rig.reader.Read("/").ok());
  EXPECT_EQ(rig.volumes->Reads("/"), 2);
}

TEST(BoundedVolumeReaderTest, AHungVolumeIsWaitedForOnceThenSkipped) {
  Rig rig(absl::Seconds(1));
  absl::StatusOr<DiskUsage> first = rig.reader.Read("/mnt/nfs");
  EXPECT_TRUE(absl::IsDeadlineExceeded(first.status())) << first.status();
  EXPECT_EQ(first.status().message(), "usage of /mnt/nfs: no answer within 1s");

  // While the read hangs, callers fail at once and no read is added.
  for (int i = 0; i < 3; ++i) {
    absl::StatusOr<DiskUsage> again = rig.reader.Read("/mnt/nfs");
    EXPECT_TRUE(absl::IsDeadlineExceeded(again.status())) << again.status();
  }
  EXPECT_EQ(rig.volumes->Reads("/mnt/nfs"), 1);
  // Other volumes are read as usual.
  EXPECT_TRUE(rig.reader.Read("/").ok());

  // Once the hung read returns, the volume is read afresh.
  rig.volumes->Release();
  absl::StatusOr<DiskUsage> later = rig.reader.Read("/mnt/nfs");
  for (int i = 0; i < 1000 && !later.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later = rig.reader.Read("/mnt/nfs");
  }
  ASSERT_TRUE(later.ok()) << later.status();
  EXPECT_EQ(later->total, 100u);
  // A caller arriving just as the hung read returns may be given its result;
  // after that, the next caller reads afresh.
  const int reads = rig.volumes->Reads("/mnt/nfs");
  EXPECT_GE(reads, 1);
  EXPECT_LE(reads, 2);
  ASSERT_TRUE(rig.reader.Read("/mnt/nfs").ok());
  EXPECT_EQ(rig.volumes->Reads("/mnt/nfs"), reads + 1);
}

}  // namespace
}  // namespace monitor::host::procfs
