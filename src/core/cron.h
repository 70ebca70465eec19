// The schedule expression grammar: six fields with a leading seconds field,
// descriptors (@daily, @every 90s, ...) and an optional TZ=/CRON_TZ= prefix.
// Pure functions: no clock, no I/O.
#ifndef MONITOR_CORE_CRON_H_
#define MONITOR_CORE_CRON_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace monitor::cron {

// A parsed expression.
struct Schedule {
  // Bit sets of the values each field matches.
  uint64_t seconds = 0, minutes = 0;
  uint32_t hours = 0, days_of_month = 0, months = 0, days_of_week = 0;
  bool dom_open = false, dow_open = false;  // "*" or "?" with no step or 1
  // For "@every": the interval in whole seconds (>= 1); 0 otherwise.
  int64_t every_seconds = 0;
  absl::TimeZone zone;
};

// Parses an expression. The error message says why it was rejected.
absl::StatusOr<Schedule> Parse(std::string_view expression);

// The first whole second strictly after `after` that the schedule matches,
// searched through the end of the fifth calendar year after `after`'s year;
// nullopt when there is none.
std::optional<absl::Time> Next(const Schedule& schedule, absl::Time after);

}  // namespace monitor::cron

#endif  // MONITOR_CORE_CRON_H_
