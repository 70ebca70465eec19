// The schedule expression grammar: six fields with a leading seconds field,
// descriptors (@daily, @every 90s, ...) and an optional TZ=/CRON_TZ= prefix,
// and the computation of firing times. Pure functions: no clock, no I/O.
//
// Grammar, in short:
//   [TZ=<zone> | CRON_TZ=<zone>] <blank> then
//   @yearly | @annually | @monthly | @weekly | @daily | @midnight | @hourly |
//   @every <duration> | <second> <minute> <hour> <day-of-month> <month>
//   <day-of-week>
// A field is a comma list of items; an item is "*", "?", a value or a range
// a-b, each optionally followed by /step. Values are decimal numbers (leading
// zeros and "+" allowed); month and day of week also take three-letter names
// in any case. Day of week runs 0-6 with 0 = Sunday.
//
// Daylight saving. Firing times are wall-clock times of the schedule's zone,
// and a change of offset is handled by what the schedule means:
//  - A schedule whose hour field takes every hour (the defaults */30, */5,
//    "0 0 * * * *", ...) follows the clock as it runs: a wall time that a
//    spring-forward gap skips simply does not occur, and the hour repeated by
//    a fall-back overlap is run through twice. Its firings thus keep their
//    cadence in real time; a 5-second job never pauses for an hour.
//  - Any other schedule names wall times of particular hours ("0 30 2 * * *").
//    A wall time skipped by a gap fires once at the first instant after the
//    gap, so that a daily, weekly or monthly job is not lost for the day. A
//    wall time repeated by an overlap fires once, at its first occurrence,
//    never twice.
#ifndef MONITOR_SCHEDULE_CRON_H_
#define MONITOR_SCHEDULE_CRON_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace monitor::cron {

// A parsed expression. Built by Parse; copyable and immutable in use.
struct Schedule {
  // Bit v is set when the field matches the value v.
  uint64_t seconds = 0;        // 0-59
  uint64_t minutes = 0;        // 0-59
  uint32_t hours = 0;          // 0-23
  uint32_t days_of_month = 0;  // 1-31
  uint32_t months = 0;         // 1-12
  uint32_t days_of_week = 0;   // 0-6, 0 = Sunday
  // A day field is open when one of its items is "*" or "?" with no step or
  // the step 1. When either day field is open a day must match both; when
  // both are restricted a day matches either.
  bool dom_open = false;
  bool dow_open = false;
  // For "@every": the interval in whole seconds (>= 1); 0 otherwise.
  int64_t every_seconds = 0;
  // The zone whose wall clock the fields are read in: the prefix's zone, or
  // the host's local zone without a prefix.
  absl::TimeZone zone;
};

// Parses an expression. On failure returns InvalidArgument whose message
// says why the expression was rejected. Zone names are names of the zone
// database (no file paths), looked up with absl::LoadTimeZone; "UTC" and
// "Local", the host's zone, are built in.
absl::StatusOr<Schedule> Parse(std::string_view expression);

// The first whole second strictly after `after` that the schedule matches in
// its zone (daylight saving as described above), searched through the last
// second of the fifth calendar year after `after`'s year in that zone;
// nullopt when there is none. For "@every", `after` cut down to the whole
// second plus the interval, with no horizon. nullopt for an infinite `after`.
std::optional<absl::Time> Next(const Schedule& schedule, absl::Time after);

}  // namespace monitor::cron

#endif  // MONITOR_SCHEDULE_CRON_H_
