// What a running child process holds, read from /proc (Linux): for tests
// that bound an agent's threads, memory and descriptors under faults.
#ifndef MONITOR_TESTS_SUPPORT_PROCESS_STATS_H_
#define MONITOR_TESTS_SUPPORT_PROCESS_STATS_H_

#include <string>

namespace monitor::testing {

struct ProcessStats {
  bool alive = false;  // /proc/<pid> readable and not a zombie
  int threads = 0;
  long rss_kib = 0;  // VmRSS
  int descriptors = 0;
};

ProcessStats ReadProcessStats(int pid);

// Context switches (voluntary and not) of the process's thread named
// `name`; -1 when there is none.
long ThreadContextSwitches(int pid, const std::string& name);

// "threads 35, VmRSS 25100 KiB, 12 descriptors", for failure messages.
std::string Describe(const ProcessStats& stats);

// Bounds that hold for the agent under every fault test: generous against
// today's figures (about 35 threads and 25 MB), far below a leak's growth.
// Sanitizer builds carry their shadow memory and slower threads.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr long kAgentRssBoundKib = 600 * 1024;
#else
inline constexpr long kAgentRssBoundKib = 80 * 1024;
#endif
inline constexpr int kAgentThreadBound = 80;
inline constexpr int kAgentDescriptorBound = 64;

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_PROCESS_STATS_H_
