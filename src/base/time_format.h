// The agent's time forms, all in a given (normally the local) time zone.
#ifndef MONITOR_BASE_TIME_FORMAT_H_
#define MONITOR_BASE_TIME_FORMAT_H_

#include <string>

#include "absl/time/time.h"

namespace monitor {

// RFC 3339 to the second with a numeric offset, "Z" when the offset is zero:
// 2024-07-28T09:30:00+08:00, 2024-07-28T01:30:00Z. The `time` of reports.
std::string FormatRfc3339Seconds(absl::Time t,
                                 absl::TimeZone zone = absl::LocalTimeZone());

// YYYY-MM-DD HH:MM:SS: the "{time}" of notices.
std::string FormatNoticeTime(absl::Time t,
                             absl::TimeZone zone = absl::LocalTimeZone());

// The zero time: year 1, 1 January, 00:00:00 UTC. Marks that no
// certificate is concerned; prints as 0001-01-01T00:00:00Z.
absl::Time ZeroTime();

}  // namespace monitor

#endif  // MONITOR_BASE_TIME_FORMAT_H_
