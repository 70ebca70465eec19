// The host's local time zone, as Abseil (and so every local time of the
// agent: log lines, report and notice times, schedules) sees it. One
// implementation per OS: linux/local_time_linux.cpp,
// windows/local_time_win32.cpp.
#ifndef MONITOR_PLATFORM_LOCAL_TIME_H_
#define MONITOR_PLATFORM_LOCAL_TIME_H_

namespace monitor::platform {

// Makes absl::LocalTimeZone() the system's zone. Call at the start of main,
// before any time zone is loaded (Abseil keeps a zone once loaded).
//
// Linux: nothing to do; Abseil reads TZ and /etc/localtime as the C library
// does.
// Windows: Abseil would look for /etc/localtime, which Windows lacks, and
// run in UTC. The local zone becomes the system's time zone (its bias and
// daylight saving rule for the current year) unless TZ names a zone that
// can be loaded. Named zones (a schedule's "TZ=Asia/Shanghai ") are read
// as zoneinfo files from the directory that TZDIR names, or else from the
// "zoneinfo" directory beside the executable; Windows ships none.
void UseSystemTimeZone();

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_LOCAL_TIME_H_
