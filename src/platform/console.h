// Standard output and standard error as the agent and its tools write them:
// UTF-8 text whose lines end in "\n" alone. On Windows a console gets the
// text as UTF-16 (WriteConsoleW), so that Chinese reads right whatever the
// console's code page, while a file or a pipe gets the bytes unchanged: no
// code page conversion and no "\r" added. That happens in WriteFd (fs.h),
// so every write to a descriptor gets it (WriteAll there writes whole
// texts). One implementation per OS:
// linux/console_linux.cpp, windows/console_win32.cpp.
#ifndef MONITOR_PLATFORM_CONSOLE_H_
#define MONITOR_PLATFORM_CONSOLE_H_

namespace monitor::platform {

// Puts standard input, output and error in binary mode (Windows' C runtime
// starts them in text mode, which writes "\n" as "\r\n"). Call at the start
// of main, before anything is written.
void PrepareStandardStreams();

// A new descriptor for what `fd` refers to; -1 with errno set on failure.
int DuplicateFd(int fd);

// Makes descriptor `to` refer to what `from` refers to; false with errno set
// on failure.
bool RedirectFd(int from, int to);

// Whether `fd` is a terminal that shows ANSI colour sequences. On Windows:
// a console, whose processing of them this switches on (Windows 10 and
// later); false where it cannot.
bool IsColourTerminal(int fd);

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_CONSOLE_H_
