// The console part of WriteFd on Windows. Private to platform/windows.
#ifndef MONITOR_PLATFORM_WINDOWS_CONSOLE_WIN32_H_
#define MONITOR_PLATFORM_WINDOWS_CONSOLE_WIN32_H_

#include <cstddef>

namespace monitor::platform::win {

// When descriptor `fd` is a console, writes the UTF-8 `data` to it as UTF-16
// and stores in *result the count taken (all of it, a cut-off character
// held back for the next write) or -1 with errno set; returns false, doing
// nothing, when `fd` is no console. Safe for concurrent use.
bool WriteToConsole(int fd, const char* data, size_t n, long* result);

}  // namespace monitor::platform::win

#endif  // MONITOR_PLATFORM_WINDOWS_CONSOLE_WIN32_H_
