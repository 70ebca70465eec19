// Windows' local time zone for Abseil, the pure part: Abseil reads zones as
// TZif data, and Windows describes its zone as a bias and two yearly
// transition rules (TIME_ZONE_INFORMATION). These turn the one into the
// other. No Win32 calls, so they build and are tested on every platform;
// windows/local_time_win32.cpp reads the system's rule and hands the data to
// Abseil.
#ifndef MONITOR_PLATFORM_WINDOWS_ZONE_RULE_H_
#define MONITOR_PLATFORM_WINDOWS_ZONE_RULE_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/time/internal/cctz/include/cctz/zone_info_source.h"

namespace monitor::platform::win {

// A transition date of a Windows zone (the SYSTEMTIME fields used there).
// With year 0 it recurs: `day` 1 to 5 is the week of `month` (5: the last)
// in which the weekday `day_of_week` (0: Sunday) falls. With a year it is
// that calendar date. The time is the local time before the transition.
struct ZoneDate {
  int year = 0;
  int month = 0;  // 1 to 12; 0: the zone has no daylight saving time
  int day_of_week = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
};

// A zone as TIME_ZONE_INFORMATION gives it, in minutes: UTC is local time
// plus `bias` plus `standard_bias` in standard time, plus `daylight_bias` in
// daylight saving time.
struct ZoneRule {
  int bias = 0;
  int standard_bias = 0;
  int daylight_bias = 0;
  ZoneDate standard_date;  // daylight saving time ends
  ZoneDate daylight_date;  // daylight saving time begins
};

// The POSIX TZ string of `rule`, with numeric abbreviations as the zone
// database writes them for zones without names: "<+08>-8",
// "<-05>5<-04>,M3.2.0/2,M11.1.0/2". Daylight saving time is left out when a
// date is missing or invalid, when it would not change the offset, or when
// its period is shorter than its change of offset (the local clock would
// cross its own change, which no zone may do). A
// calendar date (a rule of one year only) becomes that day of every year.
std::string PosixTzString(const ZoneRule& rule);

// Zoneinfo (TZif version 2) data that gives `rule` for every year: one
// transition in 1970 to standard time, and PosixTzString(rule) as the rule
// from there on.
std::string ZoneInfoData(const ZoneRule& rule);

// The name Abseil loads for the local time zone (Abseil 20220623's own
// choice): the value of TZ without a leading ':' when TZ is set, the value of
// LOCALTIME or `system_default` when that is "localtime", `system_default`
// when TZ is not set. Null pointers stand for unset variables.
std::string LocalZoneName(const char* tz, const char* localtime,
                          std::string_view system_default);

// Zoneinfo data held in memory, for Abseil's zone loader.
std::unique_ptr<absl::time_internal::cctz::ZoneInfoSource> ZoneInfoFromBytes(
    std::string bytes);

}  // namespace monitor::platform::win

#endif  // MONITOR_PLATFORM_WINDOWS_ZONE_RULE_H_
