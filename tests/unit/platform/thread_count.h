// The number of threads of this process: Toolhelp's snapshot on Windows,
// /proc/self/task on Linux.
#ifndef MONITOR_TESTS_UNIT_PLATFORM_THREAD_COUNT_H_
#define MONITOR_TESTS_UNIT_PLATFORM_THREAD_COUNT_H_

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on
#else
#include <dirent.h>
#endif

#include <chrono>
#include <thread>

namespace monitor::testing {

// -1 when the count cannot be taken.
inline int ThreadCount() {
  int count = 0;
#ifdef _WIN32
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
#else
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
#endif
  return count;
}

// The thread count once it has held still for 50 ms (at most 5 s): helpers
// of earlier readings take a moment to end after their result is in.
inline int SettledThreadCount() {
  int count = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = ThreadCount();
    if (now == count) break;
    count = now;
  }
  return count;
}

// Waits up to `limit` for the thread count to fall to `at_most`; the last
// count taken. Helper threads take a moment to end after their result is in.
inline int ThreadCountSettledAt(
    int at_most, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int count = ThreadCount();
  while (count > at_most && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = ThreadCount();
  }
  return count;
}

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_UNIT_PLATFORM_THREAD_COUNT_H_
