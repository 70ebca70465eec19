// Names of the agent's own threads, so that they can be told apart in a
// debugger, `ps -L` or a test, and the timer slack of the threads a library
// starts. One implementation per OS: linux/thread_linux.cpp,
// windows/thread_win32.cpp.
#ifndef MONITOR_PLATFORM_THREAD_H_
#define MONITOR_PLATFORM_THREAD_H_

#include "absl/time/time.h"

namespace monitor::platform {

// Names the calling thread. Linux keeps the first 15 bytes. Where the
// system cannot name threads (Windows before 10 1607) nothing happens.
void SetCurrentThreadName(const char* name);

// While it lives, the timed waits of the calling thread, and of every thread
// it starts meanwhile (they keep it for life), may end up to `slack` late, so
// that the system can serve several with one wake-up. Linux only (the
// thread's timer slack, 50 us by default); elsewhere nothing happens.
class ScopedTimerSlack {
 public:
  explicit ScopedTimerSlack(absl::Duration slack);
  ~ScopedTimerSlack();
  ScopedTimerSlack(const ScopedTimerSlack&) = delete;
  ScopedTimerSlack& operator=(const ScopedTimerSlack&) = delete;

 private:
  long previous_ns_ = -1;  // -1: nothing to put back
};

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_THREAD_H_
