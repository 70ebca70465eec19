// Names of the agent's own threads, so that they can be told apart in a
// debugger, `ps -L` or a test. One implementation per OS:
// linux/thread_posix.cpp, windows/thread_win32.cpp.
#ifndef MONITOR_PLATFORM_THREAD_H_
#define MONITOR_PLATFORM_THREAD_H_

namespace monitor::platform {

// Names the calling thread. Linux keeps the first 15 bytes. Where the
// system cannot name threads (Windows before 10 1607) nothing happens.
void SetCurrentThreadName(const char* name);

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_THREAD_H_
