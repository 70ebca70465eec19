/*
 * Runs a Logger against files that stand in for stdout and stderr and against a log file in a
 * temporary directory, then compares the bytes each one received. Fixture joins a manual clock,
 * the two Capture files and the option builders, so expected lines can be written out whole, time
 * stamp included. The LoggerTest cases build their own Logger from it and cover formatting, late
 * attaching of the file, failing outputs and concurrent entries. The AgentLoggerTest cases go
 * through the process-wide logger and ConsoleLine, where time and zone are the machine's own, so
 * they match patterns instead of fixed text.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "log/capture.h"
#include "log/log.h"
#include "manual_clock.h"
#include "temp_dir.h"

namespace monitor::log {
namespace {
namespace fs = std::filesystem;

using ::monitor::testing::ManualClock;
using ::monitor::testing::ReadFile;
using ::monitor::testing::TempDir;

// A file standing in for standard output or standard error.
class Capture {
 public:
  // Passing O_RDONLY gives a descriptor on which writing fails. Without O_CREAT in the flags the
  // file has to exist already, or the check below fails.
  explicit Capture(std::string path, int flags = O_WRONLY | O_CREAT | O_APPEND)
      : path_(std::move(path)), fd_(open(path_.c_str(), flags, 0600)) {
    EXPECT_GE(fd_, 0) << path_;
  }
  // The descriptor is valid as long as this object lives, so a logger that was given fd() must not
  // write after that.
  ~Capture() { close(fd_); }
  int fd() const { return fd_; }
  // Reads through the path and not the descriptor, so it works although the default descriptor is
  // write-only, and it returns the whole content so far.
  std::string Text() const { return ReadFile(path_); }

 private:
  // Declared before fd_ because members are initialized in declaration order and opening fd_ uses
  // path_.
  std::string path_;
  int fd_;
};

// A fixed zone keeps the expected +0800 offset independent of the machine's own zone. The lookup
// needs the time zone database; when it fails, the check reports it and the zone is UTC.
absl::TimeZone Shanghai() {
  absl::TimeZone zone;
  EXPECT_TRUE(absl::LoadTimeZone("Asia/Shanghai", &zone));
  return zone;
}

// 2024-07-28 09:30:00.123 in Shanghai.
const absl::Time kT = absl::FromUnixMillis(1722130200123);

// Member order matters: out, err and dir are built from tmp, and destruction in reverse closes the
// descriptors before tmp goes.
struct Fixture {
  ManualClock clock{kT};
  TempDir tmp;
  Capture out{tmp.Sub("stdout")};
  Capture err{tmp.Sub("stderr")};
  // Only a name at this point: neither base nor logs is created here, which lets a test check when
  // the directory appears.
  std::string dir = tmp.Sub("base/logs");

  // The options carry bare descriptor numbers owned by this fixture, so declare the Fixture before
  // the Logger; it then outlives it.
  LoggerOptions Options() {
    LoggerOptions o;
    o.zone = Shanghai();
    o.stdout_fd = out.fd();
    o.stderr_fd = err.fd();
    return o;
  }
  // The default is the limit used in production; tests of refused lines pass a small one, such as
  // 100 or 10 bytes.
  RotatingFileOptions FileOptions(int64_t max_size = kMaxLogFileSize) {
    RotatingFileOptions o;
    o.dir = dir;
    o.max_size = max_size;
    return o;
  }
  std::string FileText() { return ReadFile(dir + "/app.log"); }
};

TEST(LoggerTest, BothOutputsGetTheSameLine) {
  Fixture f;
  Logger logger(f.clock, f.Options());
  ASSERT_TRUE(logger.AttachFile(f.FileOptions()));
  // Of the path, the last directory and the file name are kept: /src/checks/http_check.cpp becomes
  // checks/http_check.cpp. The non-ASCII message must come out byte for byte.
  logger.Log(Level::kInfo, "/src/checks/http_check.cpp", 42, "开始请求[a]：b");
  // LogAt takes the time from the caller: 00.123 s plus 877 ms carries into the next second and
  // gives 01.000. A bare file name stays as it is, and an empty message still leaves the tab
  // before the line feed.
  logger.LogAt(kT + absl::Milliseconds(877), Level::kError, "main.cpp", 7, "");
  const std::string want =
      "2024-07-28T09:30:00.123+0800\tINFO\tchecks/http_check.cpp:42\t"
      "开始请求[a]：b\n"
      "2024-07-28T09:30:01.000+0800\tERROR\tmain.cpp:7\t\n";
  EXPECT_EQ(f.FileText(), want);
  EXPECT_EQ(f.out.Text(), want);
  EXPECT_EQ(f.err.Text(), "");
}

TEST(LoggerTest, BeforeTheFileIsAttachedLinesGoToStdoutOnly) {
  Fixture f;
  Logger logger(f.clock, f.Options());
  logger.Log(Level::kWarn, "core/startup.cpp", 3, "early");
  EXPECT_EQ(f.out.Text(),
            "2024-07-28T09:30:00.123+0800\tWARN\tcore/startup.cpp:3\tearly\n");
  EXPECT_EQ(logger.file(), nullptr);
  ASSERT_TRUE(logger.AttachFile(f.FileOptions()));
  EXPECT_FALSE(fs::exists(f.dir));                   // attaching opens nothing
  EXPECT_FALSE(logger.AttachFile(f.FileOptions()));  // only the first counts
  logger.Log(Level::kInfo, "core/startup.cpp", 4, "later");
  // The early line is missing here on purpose: attaching does not replay what was logged before.
  EXPECT_EQ(f.FileText(),
            "2024-07-28T09:30:00.123+0800\tINFO\tcore/startup.cpp:4\tlater\n");
}

TEST(LoggerTest, OverlongLineStillReachesStdout) {
  Fixture f;
  Logger logger(f.clock, f.Options());
  // The first line takes 44 + 5 + 1 = 50 bytes and fits the limit of 100; the second cannot fit
  // even an empty file.
  ASSERT_TRUE(logger.AttachFile(f.FileOptions(100)));
  logger.Log(Level::kInfo, "x/y.cpp", 1, "short");
  const std::string message(80, 'm');
  logger.Log(Level::kInfo, "x/y.cpp", 2, message);
  const std::string prefix = "2024-07-28T09:30:00.123+0800\tINFO\tx/y.cpp:";
  // The refused line neither reaches the file nor rotates it: the earlier line is still in
  // app.log.
  EXPECT_EQ(f.FileText(), prefix + "1\tshort\n");
  EXPECT_EQ(f.out.Text(),
            prefix + "1\tshort\n" + prefix + "2\t" + message + "\n");
  // The line is 44 bytes before the message, 80 of message, 1 line feed.
  EXPECT_EQ(f.err.Text(),
            "2024-07-28T09:30:00.123+0800 write error: write length 125 "
            "exceeds maximum file size 100\n");
}

TEST(LoggerTest, FailedStdoutDoesNotKeepTheLineFromTheFile) {
  Fixture f;
  // Opens the file that f.out has already created, since O_RDONLY alone would not create it.
  Capture read_only(f.tmp.Sub("stdout"), O_RDONLY);  // writes fail: EBADF
  LoggerOptions o = f.Options();
  o.stdout_fd = read_only.fd();
  Logger logger(f.clock, o);
  ASSERT_TRUE(logger.AttachFile(f.FileOptions()));
  logger.Log(Level::kError, "x/y.cpp", 5, "kept");
  logger.Log(Level::kError, "x/y.cpp", 6, "kept too");
  EXPECT_EQ(f.FileText(),
            "2024-07-28T09:30:00.123+0800\tERROR\tx/y.cpp:5\tkept\n"
            "2024-07-28T09:30:00.123+0800\tERROR\tx/y.cpp:6\tkept too\n");
  const std::string report =
      "2024-07-28T09:30:00.123+0800 write error: write stdout: Bad file "
      "descriptor\n";
  // One report for each failed entry: a repeated error is not suppressed.
  EXPECT_EQ(f.err.Text(), report + report);
}

TEST(LoggerTest, BothOutputsFailingGiveOneReport) {
  Fixture f;
  Capture read_only(f.tmp.Sub("stdout"), O_RDONLY);
  LoggerOptions o = f.Options();
  o.stdout_fd = read_only.fd();
  Logger logger(f.clock, o);
  // The line has 44 + 1 + 1 = 46 bytes, over the limit of 10, so the file refuses it while stdout
  // fails as well.
  ASSERT_TRUE(logger.AttachFile(f.FileOptions(10)));
  logger.Log(Level::kInfo, "x/y.cpp", 5, "m");
  // Both errors share one time stamp and one line, the file's first, joined by a semicolon.
  EXPECT_EQ(f.err.Text(),
            "2024-07-28T09:30:00.123+0800 write error: write length 46 exceeds "
            "maximum file size 10; write stdout: Bad file descriptor\n");
}

TEST(LoggerTest, ConcurrentEntriesNeverMixOnEitherOutput) {
  Fixture f;
  // Real time here, so the pattern below leaves the digits open; the zone is still the fixture's,
  // hence the literal +0800.
  Logger logger(SystemClock(), f.Options());
  RotatingFileOptions file = f.FileOptions(4096);
  // Set far above the number of rotations this test can cause, so the backup count does not make
  // the clean-up delete files.
  file.max_backups = 100000;
  ASSERT_TRUE(logger.AttachFile(file));
  // Keep kThreads at 10 or below: the pattern reads the thread number as a single digit.
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) {
        // The thread number doubles as the source line, and the run of # marks has length i % 50,
        // so each entry carries its own check values: i = 57 ends in 7 marks.
        logger.Log(Level::kInfo, "x/y.cpp", t,
                   absl::StrCat("thread ", t, " line ", i, " ",
                                std::string(i % 50, '#')));
      }
    });
  }
  for (auto& th : threads) th.join();
  logger.file()->WaitForCleanup();
  EXPECT_EQ(f.err.Text(), "");

  const std::regex line_form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+0800\tINFO\tx/y\.cpp:(\d)\tthread (\d) line (\d+) #*)");
  std::istringstream lines(f.out.Text());
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
    // Source line and message name the same thread only if prefix and message come from one entry.
    ASSERT_EQ(m[1], m[2]);
    // Counts what follows the last space, which is the run of # marks; for i = 50 the line ends in
    // that space and the count is 0.
    ASSERT_EQ(static_cast<size_t>(std::stoi(m[3]) % 50),
              line.size() - line.rfind(' ') - 1);
    // The text from "thread" on is unique for each thread and i, so a failed insert means an entry
    // was written twice.
    ASSERT_TRUE(seen.insert(line.substr(line.find("thread"))).second);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  // Every file line is whole too (the rotation itself is tested elsewhere).
  std::istringstream current(f.FileText());
  while (std::getline(current, line)) {
    ASSERT_TRUE(std::regex_match(line, line_form)) << line;
  }
}

// The process-wide logger behind the macros.
TEST(AgentLoggerTest, MacrosRecordTheCallingStatement) {
  TempDir tmp;
  monitor::log::Setup(tmp.path());
  // The line of the first macro below. The five macro calls must stay on consecutive lines,
  // because the table further down expects them at offsets 0 to 4.
  const int line = __LINE__ + 1;
  MC_LOG_INFO("plain text");
  MC_LOG_WARN(absl::UnavailableError("connection refused"));
  MC_LOG_ERROR(std::runtime_error("unexpected"));
  MC_LOG_INFO(std::string("a string"));
  MC_LOG_INFO(12345);
  const std::string text = ReadFile(tmp.Sub("logs/app.log"));
  // The process-wide logger is not given a zone here, so the pattern accepts Z or a numeric
  // offset.
  const std::string time =
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))";
  const std::string caller = "\tlog/logger_test\\.cpp:";
  std::string want;
  for (const auto& [level, offset, message] :
       std::vector<std::tuple<std::string, int, std::string>>{
           {"INFO", 0, "plain text"},
           {"WARN", 1, "connection refused"},
           {"ERROR", 2, "unexpected"},
           {"INFO", 3, "a string"},
           {"INFO", 4, "12345"}}) {
    want += time + "\t" + level + caller + std::to_string(line + offset) +
            "\t" + message + "\n";
  }
  // The whole file has to match, so an extra line from elsewhere would fail the test too. A status
  // and an exception are expected as their message alone, without code or type.
  EXPECT_TRUE(std::regex_match(text, std::regex(want))) << text;
}

TEST(AgentLoggerTest, ACaptureSeesWhatTheOutputsGetWhileItLives) {
  MC_LOG_INFO("before the capture");
  std::string line_text;
  std::vector<LogCapture::Record> records;
  std::string console;
  {
    LogCapture capture;
    MC_LOG_WARN("on this thread");
    // Joining at once fixes the order of the two records and shows that the capture is not bound
    // to the thread that made it.
    std::thread([] { MC_LOG_ERROR("on another thread"); }).join();
    ConsoleLine("Dialing Error:", 42);
    // Copied out while the capture lives, so the checks can run after it has ended and after one
    // more line was logged.
    records = capture.entries();
    line_text = capture.text();
    console = capture.console_text();
  }
  MC_LOG_INFO("after the capture");
  // Neither the lines logged outside the capture's life nor the ConsoleLine text count as records;
  // the latter shows up in console_text().
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, "WARN");
  EXPECT_EQ(records[0].message, "on this thread");
  EXPECT_EQ(records[1].level, "ERROR");
  EXPECT_EQ(records[1].message, "on another thread");
  const std::regex form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tWARN\t)"
      R"(log/logger_test\.cpp:\d+\ton this thread\n)");
  EXPECT_TRUE(std::regex_match(records[0].line, form)) << records[0].line;
  EXPECT_EQ(line_text, records[0].line + records[1].line);
  EXPECT_TRUE(std::regex_match(
      console,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Dialing Error: 42\n)")))
      << console;
}

TEST(AgentLoggerTest, ConsoleLineGoesToStderrOnly) {
  TempDir tmp;
  Capture err(tmp.Sub("stderr"));
  // Flushed first so that text still buffered for the real stderr does not land in the capture.
  fflush(stderr);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  // Descriptor 2 itself is redirected, which catches output whether it is written through stdio or
  // directly.
  dup2(err.fd(), 2);
  ConsoleLine("Dialing Error:", absl::UnavailableError("connection refused"),
              42);
  // Restored before the checks, so later output to stderr reaches the real one again.
  dup2(saved, 2);
  close(saved);
  const std::string text = err.Text();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Dialing Error: )"
                       R"(connection refused 42\n)")))
      << text;
}

}  // namespace
}  // namespace monitor::log
