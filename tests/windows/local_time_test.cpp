// The local time zone on Windows (platform/local_time.h): Abseil's local
// zone is the system's, as Windows itself converts times, and the real
// agent's log lines carry the system's offset. Named zones come from TZDIR
// or from "zoneinfo" beside the executable, and from nowhere else.
//
// Under wine the system's zone is derived from the Linux TZ that wine runs
// under; ctest runs this program with several (tests/windows/CMakeLists.txt).
// Windows sets no TZ, so the program removes TZ from its own environment
// (and the agent's) before any zone is loaded: wine keeps the zone it
// derived.
//
//   local_time_test MONITOR-CLIENT.EXE [gtest options]

// clang-format off
#include <windows.h>
// clang-format on

#include "platform/local_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "platform/windows/zone_rule.h"

namespace monitor {
namespace {

std::wstring agent_exe;  // argv[1]

void SetVariable(const char* name, const char* value) {
  // _putenv keeps the C runtime's copy (which Abseil reads) and the
  // process environment (which a child inherits) in step.
  _putenv(absl::StrCat(name, "=", value ? value : "").c_str());
}

// Windows' own offset from UTC now, in seconds east.
int WindowsOffsetNow() {
  TIME_ZONE_INFORMATION tzi{};
  const DWORD kind = GetTimeZoneInformation(&tzi);
  const LONG bias =
      tzi.Bias +
      (kind == TIME_ZONE_ID_DAYLIGHT ? tzi.DaylightBias : tzi.StandardBias);
  return -bias * 60;
}

// The offset as the log writes it: Z, or a sign and four digits.
std::string LogOffset(int seconds_east) {
  if (seconds_east == 0) return "Z";
  const int minutes = std::abs(seconds_east) / 60;
  return absl::StrFormat("%c%02d%02d", seconds_east < 0 ? '-' : '+',
                         minutes / 60, minutes % 60);
}

std::wstring TempDir(const char* what) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring dir = temp;
  dir += std::wstring(what, what + strlen(what)) +
         std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

std::wstring ExeDir() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  return dir.substr(0, dir.find_last_of(L"\\/"));
}

void WriteFile(const std::wstring& path, const std::string& bytes) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary);
  out << bytes;
}

class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetVariable("TZ", nullptr);
    SetVariable("TZDIR", nullptr);
    platform::UseSystemTimeZone();
  }
  void TearDown() override { SetUp(); }
};

TEST_F(LocalTimeTest, LocalZoneIsTheSystemZone) {
  const absl::TimeZone local = absl::LocalTimeZone();
  EXPECT_EQ(local.At(absl::Now()).offset, WindowsOffsetNow());

  // Every quarter of an hour of this year, as Windows converts it.
  SYSTEMTIME now{};
  GetSystemTime(&now);
  const absl::Time end = absl::FromCivil(absl::CivilSecond(now.wYear + 1, 1, 1),
                                         absl::UTCTimeZone());
  int differences = 0;
  for (absl::Time t = absl::FromCivil(absl::CivilSecond(now.wYear, 1, 1),
                                      absl::UTCTimeZone());
       t < end && differences < 5; t += absl::Minutes(15)) {
    const absl::CivilSecond utc = absl::ToCivilSecond(t, absl::UTCTimeZone());
    SYSTEMTIME u{};
    u.wYear = static_cast<WORD>(utc.year());
    u.wMonth = static_cast<WORD>(utc.month());
    u.wDay = static_cast<WORD>(utc.day());
    u.wHour = static_cast<WORD>(utc.hour());
    u.wMinute = static_cast<WORD>(utc.minute());
    SYSTEMTIME l{};
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &u, &l));
    const absl::CivilSecond windows(l.wYear, l.wMonth, l.wDay, l.wHour,
                                    l.wMinute, l.wSecond);
    if (local.At(t).cs != windows) {
      ++differences;
      ADD_FAILURE() << "at " << absl::FormatTime(t, absl::UTCTimeZone())
                    << ": ours " << local.At(t).cs << ", Windows' " << windows;
    }
  }
}

TEST_F(LocalTimeTest, TzNamesTheZoneOnlyWhenItCanBeLoaded) {
  const int system = WindowsOffsetNow();
  SetVariable("TZ", "Nowhere/Special");
  platform::UseSystemTimeZone();
  EXPECT_EQ(absl::LocalTimeZone().At(absl::Now()).offset, system);

  SetVariable("TZ", "UTC");
  platform::UseSystemTimeZone();
  EXPECT_EQ(absl::LocalTimeZone().At(absl::Now()).offset, 0);
}

TEST_F(LocalTimeTest, NamedZonesComeFromTzdirOrBesideTheExecutable) {
  // No zone database on Windows: not even wine's view of the Linux one
  // (\usr\share\zoneinfo on the current drive) is used.
  absl::TimeZone zone;
  EXPECT_FALSE(absl::LoadTimeZone("America/New_York", &zone));

  // Zones under names of their own: Abseil keeps every zone it looked up
  // by name, found or not.
  const std::string plus3 = platform::win::ZoneInfoData({-180, 0, 0, {}, {}});
  const std::wstring tzdir = TempDir("monitor-tzdir-");
  const std::wstring beside = ExeDir() + L"\\zoneinfo";
  const std::wstring files[] = {
      tzdir + L"\\Test\\InTzdir1", tzdir + L"\\Test\\InTzdir2",
      beside + L"\\Test\\Beside1", beside + L"\\Test\\Beside2"};
  for (const std::wstring& dir : {tzdir, beside}) {
    CreateDirectoryW(dir.c_str(), nullptr);
    CreateDirectoryW((dir + L"\\Test").c_str(), nullptr);
  }
  for (const std::wstring& file : files) WriteFile(file, plus3);

  EXPECT_TRUE(absl::LoadTimeZone("Test/Beside1", &zone));
  EXPECT_EQ(zone.At(absl::Now()).offset, 3 * 3600);
  EXPECT_FALSE(absl::LoadTimeZone("Test/InTzdir1", &zone));  // not beside
  for (const char* name : {"/Test/Beside2", "Test/../Test/Beside2",
                           "Test\\Beside2", "C:Test/Beside2"}) {
    EXPECT_FALSE(absl::LoadTimeZone(name, &zone)) << name;
  }

  const std::string tzdir_utf8(tzdir.begin(), tzdir.end());  // ASCII
  SetVariable("TZDIR", tzdir_utf8.c_str());
  EXPECT_TRUE(absl::LoadTimeZone("Test/InTzdir2", &zone));
  EXPECT_EQ(zone.At(absl::Now()).offset, 3 * 3600);
  EXPECT_FALSE(absl::LoadTimeZone("Test/Beside2", &zone));  // not in TZDIR

  for (const std::wstring& file : files) DeleteFileW(file.c_str());
  for (const std::wstring& dir : {tzdir, beside}) {
    RemoveDirectoryW((dir + L"\\Test").c_str());
    RemoveDirectoryW(dir.c_str());
  }
}

// The real agent, with no TZ and its files on drive C: (where Abseil's own
// guess, \etc\localtime, finds nothing under wine either): its first log
// line carries Windows' offset.
TEST_F(LocalTimeTest, TheAgentLogsInTheSystemZone) {
  ASSERT_FALSE(agent_exe.empty())
      << "usage: local_time_test MONITOR-CLIENT.EXE";
  const std::wstring base = TempDir("monitor-local-time-");
  CreateDirectoryW(base.c_str(), nullptr);
  // No checks: start-up writes one warning line at once.
  WriteFile(base + L"\\config.yaml", "monitor:\n  push:\n    type: email\n");
  SetEnvironmentVariableW(L"TOLMIR_MONITOR_CLIENT_PATH", base.c_str());

  std::wstring command = L"\"" + agent_exe + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, base.c_str(), &startup,
                             &child))
      << GetLastError();
  SetEnvironmentVariableW(L"TOLMIR_MONITOR_CLIENT_PATH", nullptr);

  const std::wstring log = base + L"\\logs\\app.log";
  std::string line;
  const absl::Time deadline = absl::Now() + absl::Seconds(60);
  while (line.empty() && absl::Now() < deadline &&
         WaitForSingleObject(child.hProcess, 100) == WAIT_TIMEOUT) {
    std::ifstream in(std::filesystem::path(log), std::ios::binary);
    std::getline(in, line);
    if (!in) line.clear();  // not a whole line yet
  }
  const absl::Time seen = absl::Now();
  const int expected = WindowsOffsetNow();
  TerminateProcess(child.hProcess, 0);
  WaitForSingleObject(child.hProcess, 10000);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);

  ASSERT_FALSE(line.empty()) << "no log line within 60 s";
  EXPECT_THAT(line, ::testing::HasSubstr("没有检测到需要检测的任务"));
  // 2024-07-28T09:30:00.123+0800, then a tab.
  const std::string stamp = line.substr(0, line.find('\t'));
  ASSERT_GE(stamp.size(), 24u) << line;
  EXPECT_EQ(stamp.substr(23), LogOffset(expected)) << line;
  absl::CivilSecond logged;
  ASSERT_TRUE(absl::ParseCivilTime(stamp.substr(0, 19), &logged)) << line;
  const absl::Time when =
      absl::FromCivil(logged, absl::FixedTimeZone(expected));
  EXPECT_LT(absl::AbsDuration(seen - when), absl::Minutes(2)) << line;

  DeleteFileW(log.c_str());
  RemoveDirectoryW((base + L"\\logs").c_str());
  DeleteFileW((base + L"\\config.yaml").c_str());
  RemoveDirectoryW(base.c_str());
}

}  // namespace
}  // namespace monitor

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) {
    const std::string exe = argv[1];
    monitor::agent_exe.assign(exe.begin(), exe.end());  // an ASCII path
  }
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  GetDynamicTimeZoneInformation(&zone);
  std::printf("Windows' zone: %ls, now %s (TZ as started: %s)\n",
              zone.TimeZoneKeyName,
              monitor::LogOffset(monitor::WindowsOffsetNow()).c_str(),
              std::getenv("TZ") ? std::getenv("TZ") : "unset");
  return RUN_ALL_TESTS();
}
