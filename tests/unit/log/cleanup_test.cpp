/*
 * Runs the cleanup against real files in temporary directories, then the compression step and the
 * background worker on their own. The RunCleanup tests write files whose names encode an age
 * relative to kNow, run one pass and look at what is left in the directory. The GzipFile tests
 * check that the source disappears only on success. The CleanupWorker tests replace the cleanup
 * with a task that blocks on demand, so that requests can be placed exactly while a run is in
 * progress.
 */
#include "log/cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "gunzip.h"
#include "log/backup.h"
#include "temp_dir.h"

namespace monitor::log {
namespace {
namespace fs = std::filesystem;

using ::monitor::testing::ListDir;
using ::monitor::testing::ReadFile;
using ::monitor::testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

const absl::Time kNow = absl::FromUnixSeconds(1722130200);

// Only the directory and file name are set. The other fields keep their defaults, so the tests run
// under the default limits.
CleanupSettings Settings(const std::string& dir) {
  CleanupSettings s;
  s.dir = dir;
  s.file_name = "app.log";
  return s;
}

std::string Backup(absl::Duration age, const char* suffix = "") {
  return BackupName("app.log", kNow - age) + suffix;
}

TEST(RunCleanupTest, NinetyTwoBackupsLeaveNinety) {
  TempDir tmp;
  for (int h = 1; h <= 92; ++h) {
    tmp.Write(Backup(absl::Hours(h)), "backup " + std::to_string(h));
  }
  RunCleanup(Settings(tmp.path()), kNow);
  const std::vector<std::string> names = ListDir(tmp.path());
  ASSERT_EQ(names.size(), 90u);
  for (const std::string& name : names) EXPECT_TRUE(name.ends_with(".gz"));
  EXPECT_THAT(names, Not(Contains(Backup(absl::Hours(91), ".gz"))));
  EXPECT_THAT(names, Not(Contains(Backup(absl::Hours(92), ".gz"))));
  // Hour 90 is the oldest backup that stays. Its unpacked text shows that compression kept the
  // content and did not mix up files.
  EXPECT_EQ(Gunzip(tmp.Sub(Backup(absl::Hours(90), ".gz"))), "backup 90");
}

TEST(RunCleanupTest, OldBackupGoesEvenWhenFewAreKept) {
  TempDir tmp;
  tmp.Write(Backup(absl::Hours(31 * 24)), "old");
  tmp.Write(Backup(absl::Hours(31 * 24), ".gz"), "old packed");
  // This text is not valid gzip, so finding the same bytes afterwards shows that a .gz file is
  // neither unpacked nor packed again.
  tmp.Write(Backup(absl::Hours(29 * 24), ".gz"), "recent packed");
  RunCleanup(Settings(tmp.path()), kNow);
  EXPECT_THAT(ListDir(tmp.path()),
              ElementsAre(Backup(absl::Hours(29 * 24), ".gz")));
  EXPECT_EQ(ReadFile(tmp.Sub(Backup(absl::Hours(29 * 24), ".gz"))),
            "recent packed");  // already compressed: left as it is
}

TEST(RunCleanupTest, PlainAndCompressedBackupCountOnce) {
  TempDir tmp;
  for (int h = 1; h <= 90; ++h) {
    tmp.Write(Backup(absl::Hours(h), ".gz"), "x");
  }
  // The oldest also exists uncompressed: 91 files, 90 backups.
  tmp.Write(Backup(absl::Hours(90)), "the source");
  // The twin .gz holds just "x" at this point, so reading "the source" from it later proves that
  // the plain file replaced it. The count of 90 alone would not show that.
  RunCleanup(Settings(tmp.path()), kNow);
  const std::vector<std::string> names = ListDir(tmp.path());
  EXPECT_EQ(names.size(), 90u);
  // The plain file was compressed over its partial twin.
  EXPECT_EQ(Gunzip(tmp.Sub(Backup(absl::Hours(90), ".gz"))), "the source");
}

TEST(RunCleanupTest, OtherNamesDirectoriesAndTheCurrentFileAreUntouched) {
  TempDir tmp;
  const std::string ancient = Backup(absl::Hours(24 * 400));
  tmp.Write("app.log", "current");
  tmp.Write("app-old.log", "other");
  tmp.Write("notes.txt", "notes");
  tmp.Write("app-2024-07-28T01-30-00.log", "no millis");
  fs::create_directory(tmp.Sub(ancient));  // a directory with a backup name
  // If this directory were counted, it would take one of the 90 places and the file of hour 91
  // would be removed. The ancient one would be past the age limit.
  fs::create_directory(tmp.Sub(Backup(absl::Hours(1))));
  // Hours 2 to 100 make 99 files. The newest 90 are hours 2 to 91, which is why 91 must exist and
  // 92 must not.
  for (int h = 2; h <= 100; ++h) {
    tmp.Write(Backup(absl::Hours(h), ".gz"), "x");
  }
  RunCleanup(Settings(tmp.path()), kNow);
  EXPECT_EQ(ReadFile(tmp.Sub("app.log")), "current");
  EXPECT_EQ(ReadFile(tmp.Sub("app-old.log")), "other");
  EXPECT_EQ(ReadFile(tmp.Sub("notes.txt")), "notes");
  EXPECT_EQ(ReadFile(tmp.Sub("app-2024-07-28T01-30-00.log")), "no millis");
  EXPECT_TRUE(fs::is_directory(tmp.Sub(ancient)));
  EXPECT_TRUE(fs::is_directory(tmp.Sub(Backup(absl::Hours(1)))));
  // 99 backup files, none directories: the 9 oldest went.
  EXPECT_EQ(ListDir(tmp.path()).size(), 4u + 2u + 90u);
  EXPECT_TRUE(fs::exists(tmp.Sub(Backup(absl::Hours(91), ".gz"))));
  EXPECT_FALSE(fs::exists(tmp.Sub(Backup(absl::Hours(92), ".gz"))));
}

TEST(RunCleanupTest, MissingDirectoryIsNotAnError) {
  TempDir tmp;
  // RunCleanup's result is not used here, so the test checks that the call returns and does not
  // create the directory.
  RunCleanup(Settings(tmp.Sub("absent")), kNow);
  EXPECT_FALSE(fs::exists(tmp.Sub("absent")));
}

// Builds repeatable log-like text from a fixed seed. Whole lines of 95 bytes are added until the
// size is reached, so the result can be up to 94 bytes longer. The constant prefix compresses well
// and the random letters do not, which leaves the output well under half the input.
std::string Noise(size_t size) {
  std::mt19937 rng(42);
  std::string text;
  while (text.size() < size) {
    text += "2024-07-28T09:30:00.123+0800\tINFO\tcore/startup.cpp:42\t";
    for (int i = 0; i < 40; ++i) text += static_cast<char>('a' + rng() % 26);
    text += '\n';
  }
  return text;
}

TEST(GzipFileTest, ValidGzipOfTheSourceWithItsPermissions) {
  TempDir tmp;
  const std::string text = Noise(1 << 20);
  const std::string src = tmp.Write("app-2024-07-28T01-30-00.123.log", text);
  // A file created with default permissions would usually not be 0640, so the last check shows
  // that the mode came from the source.
  fs::permissions(src, fs::perms(0640));
  ASSERT_TRUE(GzipFile(src, src + ".gz").ok());
  EXPECT_FALSE(fs::exists(src));
  const std::string packed = ReadFile(src + ".gz");
  ASSERT_GT(packed.size(), 10u);
  EXPECT_EQ(packed.substr(0, 3), std::string("\x1f\x8b\x08", 3));  // deflate
  EXPECT_LT(packed.size(), text.size() / 2);
  EXPECT_EQ(Gunzip(src + ".gz"), text);
  EXPECT_EQ(fs::status(src + ".gz").permissions(), fs::perms(0640));
}

TEST(GzipFileTest, EmptySource) {
  TempDir tmp;
  tmp.Write("a", "");
  ASSERT_TRUE(GzipFile(tmp.Sub("a"), tmp.Sub("a.gz")).ok());
  // Gunzip requires a complete stream, so a zero-byte destination would fail here: even an empty
  // source needs a gzip header and trailer.
  EXPECT_EQ(Gunzip(tmp.Sub("a.gz")), "");
}

TEST(GzipFileTest, FailureRemovesThePartialFileAndKeepsTheSource) {
  TempDir tmp;
  std::string text;
  std::mt19937 rng(7);  // incompressible, so the output outgrows the cap
  for (int i = 0; i < (1 << 20); ++i) text += static_cast<char>(rng());
  const std::string src = tmp.Write("app-2024-07-28T01-30-00.123.log", text);

  // Cap the size of files this process writes so that the output fails.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit capped = old_limit;
  // Only the soft limit is lowered, so the process may raise it again without privileges. With
  // SIGXFSZ ignored, a write past 64 KiB fails with an error instead of killing the test. The
  // source is written beforehand because it is larger than the cap.
  capped.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
  // The status is kept and checked later, since the cap holds for the whole process and must be
  // lifted before anything else writes files.
  const absl::Status status = GzipFile(src, src + ".gz");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, SIG_DFL);

  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(fs::exists(src + ".gz"));
  EXPECT_EQ(ReadFile(src), text);
}

TEST(GzipFileTest, DestinationThatCannotBeCreatedKeepsTheSource) {
  TempDir tmp;
  tmp.Write("a", "data");
  fs::create_directory(tmp.Sub("a.gz"));
  // A child makes the directory non-empty, so a plain remove cannot clear it out of the way.
  fs::create_directory(tmp.Sub("a.gz/keep"));
  EXPECT_FALSE(GzipFile(tmp.Sub("a"), tmp.Sub("a.gz")).ok());
  EXPECT_EQ(ReadFile(tmp.Sub("a")), "data");
  EXPECT_TRUE(fs::is_directory(tmp.Sub("a.gz/keep")));
}

// A task that blocks until released, counting its runs.
class GatedTask {
 public:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted before blocking, so WaitStarted returns while the run is still in progress. The wait
    // below releases the mutex, which lets other threads call Open or started.
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void WaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    // The gate is not closed again, so later runs pass straight through.
    open_ = true;
    cv_.notify_all();
  }
  int started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }

 private:
  // Guards started_ and open_. Both kinds of waiter share cv_, hence notify_all.
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool open_ = false;
};

TEST(CleanupWorkerTest, RequestsDuringARunLeadToOneMoreRun) {
  GatedTask task;
  CleanupWorker worker([&task] { task.Run(); });
  worker.WaitIdle();  // no request yet: nothing runs
  EXPECT_EQ(task.started(), 0);
  worker.Request();
  // Without this wait the worker might not have begun, and the later requests could merge with the
  // first into a single run.
  task.WaitStarted(1);
  // The run is blocked; these return at once and make one more run.
  worker.Request();
  worker.Request();
  worker.Request();
  task.Open();
  worker.WaitIdle();
  // Four requests give two runs: the first, and one for the three made while it was blocked.
  EXPECT_EQ(task.started(), 2);
  worker.Request();
  worker.WaitIdle();
  EXPECT_EQ(task.started(), 3);
}

TEST(CleanupWorkerTest, DestructionWaitsForTheRunInProgress) {
  std::atomic<bool> finished{false};
  GatedTask task;
  std::thread opener;
  {
    CleanupWorker worker([&] {
      task.Run();
      finished = true;
    });
    worker.Request();
    task.WaitStarted(1);
    opener = std::thread([&task] {
      // The pause gives the worker's destructor time to begin while the task is still blocked. A
      // destructor that did not wait would leave finished false at the check below.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      task.Open();
    });
  }
  EXPECT_TRUE(finished);
  // Destroying a joinable std::thread ends the program, so it is joined before leaving the test.
  opener.join();
}

}  // namespace
}  // namespace monitor::log
