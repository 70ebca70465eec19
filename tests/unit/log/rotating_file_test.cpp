#include "log/rotating_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gunzip.h"
#include "log/backup.h"
#include "manual_clock.h"
#include "temp_dir.h"

namespace monitor::log {
namespace {
namespace fs = std::filesystem;

using ::monitor::testing::ListDir;
using ::monitor::testing::ManualClock;
using ::monitor::testing::ReadFile;
using ::monitor::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int64_t kLimit = 10'485'760;

// A clock that stands still unless moved: 2024-07-28 01:30:00.123 UTC.
class FixedClock final : public ManualClock {
 public:
  FixedClock() : ManualClock(absl::FromUnixMillis(1722130200123)) {}
};

// A clock that moves one millisecond on every reading.
class TickingClock final : public ManualClock {
 public:
  absl::Time Now() override {
    return absl::FromUnixMillis(millis_.fetch_add(1));
  }

 private:
  std::atomic<int64_t> millis_{1722130200000};
};

RotatingFileOptions Options(const std::string& dir) {
  RotatingFileOptions o;
  o.dir = dir;
  return o;
}

void MakeFile(const std::string& path, int64_t size) {
  { std::ofstream out(path, std::ios::binary); }
  fs::resize_file(path, static_cast<uintmax_t>(size));
}

TEST(RotatingFileTest, FirstLineCreatesDirectoryWithParents) {
  TempDir tmp;
  FixedClock clock;
  const std::string dir = tmp.Sub("base/deeper/logs");
  RotatingFile file(clock, Options(dir));
  EXPECT_FALSE(fs::exists(dir));  // nothing before the first line
  ASSERT_TRUE(file.Write("one\n").ok());
  ASSERT_TRUE(file.Write("two\n").ok());
  EXPECT_EQ(ReadFile(dir + "/app.log"), "one\ntwo\n");
  EXPECT_EQ(file.path(), dir + "/app.log");
}

TEST(RotatingFileTest, ExistingFileIsAppendedTo) {
  TempDir tmp;
  FixedClock clock;
  const std::string dir = tmp.Sub("logs");
  fs::create_directories(dir);
  std::ofstream(dir + "/app.log") << "earlier\n";
  RotatingFile file(clock, Options(dir));
  ASSERT_TRUE(file.Write("later\n").ok());
  EXPECT_EQ(ReadFile(dir + "/app.log"), "earlier\nlater\n");
  EXPECT_THAT(ListDir(dir), ElementsAre("app.log"));
}

// At open, an existing file rotates when its size plus the line reaches the
// limit; an equal sum already rotates.
TEST(RotatingFileTest, RotationAtOpen) {
  struct Case {
    int64_t existing;
    int64_t line;
    bool rotates;
  } cases[] = {
      {10'485'700, 60, true},   // sum equal to the limit
      {10'485'700, 59, false},  // one byte below
      {10'485'700, 61, true},  {kLimit, 1, true},
      {kLimit + 5, 1, true},  // already over
      {0, kLimit, true},      // an empty file and a line of the limit
      {0, kLimit - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.existing, " + ", c.line));
    TempDir tmp;
    FixedClock clock;
    const std::string dir = tmp.Sub("logs");
    fs::create_directories(dir);
    MakeFile(dir + "/app.log", c.existing);
    RotatingFile file(clock, Options(dir));
    const std::string line = std::string(c.line - 1, 'x') + "\n";
    ASSERT_TRUE(file.Write(line).ok());
    file.WaitForCleanup();
    const std::string backup = dir + "/app-2024-07-28T01-30-00.123.log";
    if (c.rotates) {
      // The clean-up may already have compressed the backup.
      EXPECT_TRUE(fs::exists(backup) || fs::exists(backup + ".gz"));
      EXPECT_EQ(fs::file_size(dir + "/app.log"),
                static_cast<uintmax_t>(c.line));
    } else {
      EXPECT_THAT(ListDir(dir), ElementsAre("app.log"));
      EXPECT_EQ(fs::file_size(dir + "/app.log"),
                static_cast<uintmax_t>(c.existing + c.line));
    }
  }
}

// While the file is open, a line that brings it exactly to the limit is
// appended; only going over the limit rotates.
TEST(RotatingFileTest, RotationWhileRunning) {
  struct Case {
    int64_t line;
    bool rotates;
  } cases[] = {{100, false}, {99, false}, {101, true}, {kLimit, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir tmp;
    FixedClock clock;
    const std::string dir = tmp.Sub("logs");
    fs::create_directories(dir);
    MakeFile(dir + "/app.log", 10'485'560);
    RotatingFile file(clock, Options(dir));
    // The first line opens the file and brings it to 10,485,660 bytes.
    ASSERT_TRUE(file.Write(std::string(99, 'a') + "\n").ok());
    ASSERT_EQ(fs::file_size(dir + "/app.log"), 10'485'660u);
    ASSERT_TRUE(file.Write(std::string(c.line - 1, 'b') + "\n").ok());
    file.WaitForCleanup();
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(dir + "/app.log"),
                static_cast<uintmax_t>(c.line));
      EXPECT_EQ(ListDir(dir).size(), 2u);
    } else {
      EXPECT_EQ(fs::file_size(dir + "/app.log"),
                static_cast<uintmax_t>(10'485'660 + c.line));
      EXPECT_THAT(ListDir(dir), ElementsAre("app.log"));
    }
  }
}

TEST(RotatingFileTest, FullFileRotatesOnTheNextLineOfAnyLength) {
  TempDir tmp;
  FixedClock clock;
  const std::string dir = tmp.Sub("logs");
  fs::create_directories(dir);
  MakeFile(dir + "/app.log", 10'485'560);
  RotatingFile file(clock, Options(dir));
  ASSERT_TRUE(file.Write(std::string(99, 'a') + "\n").ok());
  ASSERT_TRUE(file.Write(std::string(99, 'b') + "\n").ok());
  ASSERT_EQ(fs::file_size(dir + "/app.log"), static_cast<uintmax_t>(kLimit));
  ASSERT_TRUE(file.Write("\n").ok());
  file.WaitForCleanup();
  EXPECT_EQ(ReadFile(dir + "/app.log"), "\n");
  const std::string backup = dir + "/app-2024-07-28T01-30-00.123.log";
  const std::string old =
      fs::exists(backup) ? ReadFile(backup) : Gunzip(backup + ".gz");
  EXPECT_EQ(old.size(), static_cast<size_t>(kLimit));
  EXPECT_EQ(old.substr(old.size() - 200),
            std::string(99, 'a') + "\n" + std::string(99, 'b') + "\n");
}

TEST(RotatingFileTest, OverlongLineIsRefused) {
  TempDir tmp;
  FixedClock clock;
  const std::string dir = tmp.Sub("logs");
  RotatingFile file(clock, Options(dir));
  const absl::Status refused = file.Write(std::string(kLimit + 1, 'x'));
  EXPECT_EQ(refused.message(),
            "write length 10485761 exceeds maximum file size 10485760");
  EXPECT_FALSE(fs::exists(dir));  // nothing opened or created
  ASSERT_TRUE(file.Write("small\n").ok());
  EXPECT_EQ(file.Write(std::string(kLimit + 1, 'x')).message(),
            "write length 10485761 exceeds maximum file size 10485760");
  EXPECT_EQ(ReadFile(dir + "/app.log"), "small\n");
  // A line of exactly the limit is accepted (into a fresh file).
  ASSERT_TRUE(file.Write(std::string(kLimit - 1, 'y') + "\n").ok());
  EXPECT_EQ(fs::file_size(dir + "/app.log"), static_cast<uintmax_t>(kLimit));
}

TEST(RotatingFileTest, BackupNameIsTheUtcRotationTime) {
  TempDir tmp;
  FixedClock clock;
  const std::string dir = tmp.Sub("logs");
  RotatingFileOptions o = Options(dir);
  o.max_size = 10;
  RotatingFile file(clock, o);
  ASSERT_TRUE(file.Write("12345678\n").ok());
  clock.Set(absl::FromUnixMillis(1722130200123 + 86'400'000 +
                                 5));  // a day and 5 ms on
  ASSERT_TRUE(file.Write("abc\n").ok());
  file.WaitForCleanup();
  EXPECT_THAT(ListDir(dir),
              ElementsAre("app-2024-07-29T01-30-00.128.log.gz", "app.log"));
  EXPECT_EQ(Gunzip(dir + "/app-2024-07-29T01-30-00.128.log.gz"), "12345678\n");
}

TEST(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  TempDir tmp;
  FixedClock clock;  // never moves
  const std::string dir = tmp.Sub("logs");
  RotatingFileOptions o = Options(dir);
  o.max_size = 4;
  RotatingFile file(clock, o);
  for (const char* line : {"a1\n", "b2\n", "c3\n", "d4\n"}) {
    ASSERT_TRUE(file.Write(line).ok());
  }
  file.WaitForCleanup();
  EXPECT_THAT(ListDir(dir),
              ElementsAre("app-2024-07-28T01-30-00.123.log.gz",
                          "app-2024-07-28T01-30-00.124.log.gz",
                          "app-2024-07-28T01-30-00.125.log.gz", "app.log"));
  EXPECT_EQ(Gunzip(dir + "/app-2024-07-28T01-30-00.123.log.gz"), "a1\n");
  EXPECT_EQ(Gunzip(dir + "/app-2024-07-28T01-30-00.125.log.gz"), "c3\n");
  EXPECT_EQ(ReadFile(dir + "/app.log"), "d4\n");
}

TEST(RotatingFileTest, NewFileKeepsTheOldPermissions) {
  for (fs::perms perms : {fs::perms(0600), fs::perms(0666), fs::perms(0640)}) {
    TempDir tmp;
    FixedClock clock;
    const std::string dir = tmp.Sub("logs");
    fs::create_directories(dir);
    std::ofstream(dir + "/app.log") << "old\n";
    fs::permissions(dir + "/app.log", perms);
    const mode_t old_mask = umask(022);  // must not narrow 0666
    RotatingFileOptions o = Options(dir);
    o.max_size = 6;
    RotatingFile file(clock, o);
    ASSERT_TRUE(file.Write("new\n").ok());  // 4 + 4 >= 6: rotates at open
    umask(old_mask);
    EXPECT_EQ(fs::status(dir + "/app.log").permissions(), perms);
    EXPECT_EQ(ReadFile(dir + "/app.log"), "new\n");
  }
}

// A new log directory and a new current file are private (entries may carry
// check URIs with credentials): 0750 and 0640 whatever the umask allows,
// narrower when it takes more. A compressed backup keeps the file's mode.
TEST(RotatingFileTest, NewDirectoryAndFileArePrivate) {
  struct Case {
    mode_t umask;
    fs::perms dir;
    fs::perms file;
  } cases[] = {
      {0, fs::perms(0750), fs::perms(0640)},
      {022, fs::perms(0750), fs::perms(0640)},
      {077, fs::perms(0700), fs::perms(0600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    TempDir tmp;
    FixedClock clock;
    const std::string dir = tmp.Sub("base/logs");
    RotatingFileOptions o = Options(dir);
    o.max_size = 4;
    const mode_t old_mask = umask(c.umask);
    absl::Status first, second;
    {
      RotatingFile file(clock, o);
      first = file.Write("a1\n");
      second = file.Write("b2\n");  // rotates, and the backup is compressed
      file.WaitForCleanup();
    }
    umask(old_mask);
    ASSERT_TRUE(first.ok()) << first;
    ASSERT_TRUE(second.ok()) << second;
    EXPECT_EQ(fs::status(dir).permissions(), c.dir);
    EXPECT_EQ(fs::status(dir + "/app.log").permissions(), c.file);
    const std::string backup = dir + "/app-2024-07-28T01-30-00.123.log.gz";
    EXPECT_EQ(Gunzip(backup), "a1\n");
    EXPECT_EQ(fs::status(backup).permissions(), c.file);
  }
}

TEST(RotatingFileTest, DirectoryThatCannotBeMadeAndTheNextLineTriesAgain) {
  TempDir tmp;
  FixedClock clock;
  // A plain file where a parent of the log directory should be.
  const std::string dir = tmp.Sub("blocked/logs");
  std::ofstream(tmp.Sub("blocked")) << "in the way";
  RotatingFile file(clock, Options(dir));
  absl::Status status = file.Write("x\n");
  EXPECT_EQ(status.message(), "can't make directories for new logfile: mkdir " +
                                  dir + ": Not a directory");

  fs::remove(tmp.Sub("blocked"));
  ASSERT_TRUE(file.Write("y\n").ok());
  EXPECT_EQ(ReadFile(dir + "/app.log"), "y\n");
}

TEST(RotatingFileTest, CurrentFileStateThatCannotBeRead) {
  TempDir tmp;
  FixedClock clock;
  const std::string dir = tmp.Sub("logs");
  // The log directory is a link to itself: app.log in it cannot be looked
  // at. (A link at app.log itself is moved aside: see links_test.cpp.)
  fs::create_symlink("logs", dir);
  RotatingFile file(clock, Options(dir));
  absl::Status status = file.Write("x\n");
  EXPECT_EQ(status.message(),
            "error getting log file info: stat " + dir +
                "/app.log: Too many levels of symbolic links");

  fs::remove(dir);
  ASSERT_TRUE(file.Write("y\n").ok());
  EXPECT_EQ(ReadFile(dir + "/app.log"), "y\n");
}

TEST(RotatingFileTest, CurrentFileThatCannotBeCreated) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime opens descriptors of its own (UBSan's check of a
  // dynamic type does), and fails without them.
  GTEST_SKIP() << "no descriptors to spare under the sanitizers";
#endif
  TempDir tmp;
  FixedClock clock;
  const std::string dir = tmp.Sub("logs");
  fs::create_directories(dir);
  RotatingFile file(clock, Options(dir));
  // No descriptor left for the new file: the lowest free one becomes the
  // limit. (A link at app.log, even into a missing directory, no longer
  // fails: it is moved aside, see links_test.cpp.)
  const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit capped = old_limit;
  capped.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &capped), 0);
  absl::Status status = file.Write("x\n");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  EXPECT_EQ(status.message(), "can't open new logfile: open " + dir +
                                  "/app.log: Too many open files");
  ASSERT_TRUE(file.Write("y\n").ok());
  EXPECT_EQ(ReadFile(dir + "/app.log"), "y\n");
}

TEST(RotatingFileTest, FirstLineStartsACleanUp) {
  TempDir tmp;
  FixedClock clock;
  const std::string dir = tmp.Sub("logs");
  fs::create_directories(dir);
  const absl::Time now = clock.Now();
  for (int h = 1; h <= 92; ++h) {
    std::ofstream(dir + "/" + BackupName("app.log", now - absl::Hours(h))) << h;
  }
  RotatingFile file(clock, Options(dir));
  ASSERT_TRUE(file.Write("x\n").ok());
  file.WaitForCleanup();
  const std::vector<std::string> names = ListDir(dir);
  ASSERT_EQ(names.size(), 91u);  // 90 backups and app.log
  for (const std::string& name : names) {
    EXPECT_TRUE(name == "app.log" || name.ends_with(".log.gz")) << name;
  }
  EXPECT_EQ(ReadFile(dir + "/app.log"), "x\n");
}

// Many threads write lines around a small limit: every file holds whole
// lines only, and a file was rotated only when the next line did not fit.
TEST(RotatingFileTest, ConcurrentWritersRotateOncePerCrossing) {
  TempDir tmp;
  const std::string dir = tmp.Sub("logs");
  RotatingFileOptions o;
  o.dir = dir;
  o.max_size = 1000;
  o.max_backups = 100000;
  TickingClock clock;
  RotatingFile file(clock, o);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths from 40 to 79 bytes, so that crossings fall everywhere.
        std::string line = absl::StrCat("t", t, " i", i, " ");
        line.resize(40 + (t * 7 + i * 13) % 40 - 1, '.');
        line += '\n';
        ASSERT_TRUE(file.Write(line).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  file.WaitForCleanup();

  // Files in rotation order: backups by the time in their names, then the
  // current file.
  std::map<absl::Time, std::string> backups;
  for (const std::string& name : ListDir(dir)) {
    if (name == "app.log") continue;
    auto t = ParseBackupName("app.log", name);
    ASSERT_TRUE(t.has_value()) << name;
    backups[*t] = name.ends_with(".gz") ? Gunzip(dir + "/" + name)
                                        : ReadFile(dir + "/" + name);
  }
  std::vector<std::string> contents;
  for (auto& [t, text] : backups) contents.push_back(text);
  contents.push_back(ReadFile(dir + "/app.log"));

  std::set<std::string> seen;
  for (size_t f = 0; f < contents.size(); ++f) {
    const std::string& text = contents[f];
    ASSERT_LE(text.size(), 1000u);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      ASSERT_EQ(line[0], 't') << line;
      ASSERT_EQ(line.find('\n'), std::string::npos);
      ASSERT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
    if (f + 1 < contents.size()) {
      // Rotated only because the next file's first line did not fit.
      const size_t first = contents[f + 1].find('\n') + 1;
      EXPECT_GT(text.size() + first, 1000u) << "file " << f;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace monitor::log
