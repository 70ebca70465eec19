// Base directories that Windows' old path limit would refuse: the executables
// declare themselves long-path aware, and the real agent starts, reads its
// configuration and writes its log in a base directory deeper than 260
// characters, written plainly or behind the verbatim prefix \\?\.
//
//   long_paths_test MONITOR-CLIENT.EXE [OTHER.EXE...]
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace monitor {
namespace {

std::vector<std::wstring> executables;  // from the command line; [0] the agent

std::wstring Wide(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

std::string Manifest(const std::wstring& exe) {
  HMODULE module = LoadLibraryExW(
      exe.c_str(), nullptr,
      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return "(not loaded: " + std::to_string(GetLastError()) + ")";
  std::string text;
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    if (HGLOBAL loaded = LoadResource(module, found)) {
      text.assign(static_cast<const char*>(LockResource(loaded)),
                  SizeofResource(module, found));
    }
  }
  FreeLibrary(module);
  return text;
}

TEST(LongPathsTest, TheExecutablesDeclareThemselvesLongPathAware) {
  ASSERT_FALSE(executables.empty());
  for (const std::wstring& exe : executables) {
    EXPECT_NE(Manifest(exe).find("<ws2:longPathAware>true</ws2:longPathAware>"),
              std::string::npos)
        << std::string(exe.begin(), exe.end()) << ": " << Manifest(exe);
  }
}

// Folders made and removed through the verbatim form, which has no limit.
class DeepDirectory {
 public:
  DeepDirectory() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring dir = temp;
    dir += L"monitor-long-" + std::to_wstring(GetCurrentProcessId());
    Make(dir);
    while (dir.size() <= 300) {
      dir += L"\\" + std::wstring(40, L'd') + std::to_wstring(dirs_.size());
      Make(dir);
    }
  }
  ~DeepDirectory() {
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      for (const wchar_t* name : {L"\\logs\\app.log", L"\\config.yaml"}) {
        DeleteFileW((Verbatim(*it) + name).c_str());
      }
      RemoveDirectoryW((Verbatim(*it) + L"\\logs").c_str());
      RemoveDirectoryW(Verbatim(*it).c_str());
    }
  }
  const std::wstring& path() const { return dirs_.back(); }
  static std::wstring Verbatim(const std::wstring& path) {
    return L"\\\\?\\" + path;
  }

 private:
  void Make(const std::wstring& dir) {
    CreateDirectoryW(Verbatim(dir).c_str(), nullptr);
    dirs_.push_back(dir);
  }
  std::vector<std::wstring> dirs_;
};

// Runs the agent with `base` as its base directory until its log has a
// first whole line, or 60 s; returns that line.
std::string FirstLogLine(const std::wstring& base, const std::wstring& log) {
  SetEnvironmentVariableW(L"TOLMIR_MONITOR_CLIENT_PATH", base.c_str());
  std::wstring command = L"\"" + executables[0] + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  // The working directory is the test's: a current directory cannot be
  // longer than the old limit.
  const bool started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                     CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child);
  SetEnvironmentVariableW(L"TOLMIR_MONITOR_CLIENT_PATH", nullptr);
  if (!started) return "(not started: " + std::to_string(GetLastError()) + ")";
  std::string line;
  const absl::Time deadline = absl::Now() + absl::Seconds(60);
  while (absl::Now() < deadline &&
         WaitForSingleObject(child.hProcess, 100) == WAIT_TIMEOUT) {
    HANDLE file = CreateFileW(log.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE |
                                  FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    char buffer[4096];
    DWORD got = 0;
    ReadFile(file, buffer, sizeof(buffer), &got, nullptr);
    CloseHandle(file);
    const std::string text(buffer, got);
    if (const size_t end = text.find('\n'); end != std::string::npos) {
      line = text.substr(0, end);
      break;
    }
  }
  TerminateProcess(child.hProcess, 0);
  WaitForSingleObject(child.hProcess, 10000);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return line;
}

TEST(LongPathsTest, TheAgentWorksInABaseDirectoryDeeperThan260Characters) {
  ASSERT_FALSE(executables.empty());
  for (bool verbatim : {false, true}) {
    SCOPED_TRACE(verbatim ? "\\\\?\\ prefix" : "plain");
    DeepDirectory deep;
    ASSERT_GT(deep.path().size(), 260u);
    const std::wstring files = DeepDirectory::Verbatim(deep.path());
    {
      // No checks: start-up writes one warning line at once.
      const std::string config = "monitor:\n  push:\n    type: email\n";
      HANDLE file = CreateFileW((files + L"\\config.yaml").c_str(),
                                GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                                nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
      DWORD wrote = 0;
      WriteFile(file, config.data(), static_cast<DWORD>(config.size()), &wrote,
                nullptr);
      CloseHandle(file);
    }
    const std::string line =
        FirstLogLine(verbatim ? files : deep.path(), files + L"\\logs\\app.log");
    EXPECT_NE(line.find("没有检测到需要检测的任务"), std::string::npos)
        << "first log line: " << line;
  }
}

}  // namespace
}  // namespace monitor

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    monitor::executables.push_back(monitor::Wide(argv[i]));  // ASCII paths
  }
  return RUN_ALL_TESTS();
}
