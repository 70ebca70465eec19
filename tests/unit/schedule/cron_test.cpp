/*
 * Exercises the cron parser and the search for the next firing time through Parse and Next. Most
 * tests hand a table to RunCases, which has Firings parse each expression, call Next again and
 * again with its own last result, and compares the times as text. Expressions have six fields,
 * seconds first, and the table rows name their zone in a prefix, so their expected text does not
 * depend on the host's zone. Refused expressions take another path: they are checked by status
 * code and by a part of the message. The tests share no state, as each row is parsed anew.
 */
#include "schedule/cron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time_format.h"

namespace monitor::cron {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The format takes a fraction and a numeric offset, so "2024-01-01T00:00:00.7Z" and
// "2024-03-09T12:00:00-05:00" both work as starting points.
absl::Time At(const std::string& rfc3339) {
  absl::Time t;
  std::string err;
  // A text that does not parse marks the test as failed but does not end it: the ASSERT macros
  // need a function returning void, and this one has a result to give.
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err))
      << rfc3339 << ": " << err;
  return t;
}

// The next `count` firings after `from`, each found from the previous one,
// in RFC 3339 in the schedule's zone. Stops early when there is none.
std::vector<std::string> Firings(const std::string& expression,
                                 const std::string& from, int count) {
  absl::StatusOr<Schedule> schedule = Parse(expression);
  // This check is what tells a refused expression from one that never fires. Both give an empty
  // list, which a row with an empty `want` would accept.
  EXPECT_TRUE(schedule.ok()) << expression << ": " << schedule.status();
  std::vector<std::string> out;
  // Taking the value out of a StatusOr that holds an error ends the whole program, so a refused
  // expression has to leave here.
  if (!schedule.ok()) return out;
  absl::Time t = At(from);
  for (int i = 0; i < count; ++i) {
    std::optional<absl::Time> next = Next(*schedule, t);
    if (!next) break;
    // The offset is part of the text and keeps the two passes of a repeated hour apart:
    // 01:30:00-04:00 and 01:30:00-05:00 are different firings an hour apart.
    out.push_back(FormatRfc3339Seconds(*next, schedule->zone));
    // The result is fed back unchanged. This moves forward only because Next gives a time strictly
    // after its argument; otherwise the list would repeat one firing.
    t = *next;
  }
  return out;
}

// One row of a table. `from` may be written with any offset, but `want` is compared as text and
// must carry the offset of the schedule's zone at that instant, such as +08:00 for Shanghai even
// when `from` ends in Z.
struct Case {
  const char* expression;
  const char* from;
  std::vector<std::string> want;  // empty: never fires
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A row that must never fire still asks for one firing. With a count of 0 the loop in Firings
    // would not run, and the row would pass whatever Next returned. Otherwise exactly as many
    // firings are asked for as are listed, so a row says nothing about what follows its last
    // entry.
    const int count = c.want.empty() ? 1 : static_cast<int>(c.want.size());
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_THAT(Firings(c.expression, c.from, count), ElementsAreArray(c.want))
        << c.expression << " after " << c.from;
  }
}

// 2024-01-01 is a Monday.
TEST(CronTest, FieldItems) {
  // Several lists run past the end of a field to show where it wraps. With 5-20/5 the firing after
  // second 20 is second 5 of the next minute, not second 25. 9-17/4 takes 9, 13 and 17, so the end
  // of a range counts when a step lands on it. Day 31 passes over months that lack it: after 31
  // January comes 31 March.
  RunCases({
      {"CRON_TZ=UTC * * * * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:01Z", "2024-01-01T00:00:02Z"}},
      {"CRON_TZ=UTC ? ? ? ? ? ?",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:01Z", "2024-01-01T00:00:02Z"}},
      {"CRON_TZ=UTC */15 * * * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:15Z", "2024-01-01T00:00:30Z", "2024-01-01T00:00:45Z",
        "2024-01-01T00:01:00Z"}},
      // A step on a single value runs to the end of the field.
      {"CRON_TZ=UTC 10/15 * * * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:10Z", "2024-01-01T00:00:25Z", "2024-01-01T00:00:40Z",
        "2024-01-01T00:00:55Z", "2024-01-01T00:01:10Z"}},
      {"CRON_TZ=UTC 5-20/5 * * * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:05Z", "2024-01-01T00:00:10Z", "2024-01-01T00:00:15Z",
        "2024-01-01T00:00:20Z", "2024-01-01T00:01:05Z"}},
      {"CRON_TZ=UTC 0 30 9,17 * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T09:30:00Z", "2024-01-01T17:30:00Z",
        "2024-01-02T09:30:00Z"}},
      {"CRON_TZ=UTC 0 0 9-17/4 * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T09:00:00Z", "2024-01-01T13:00:00Z", "2024-01-01T17:00:00Z",
        "2024-01-02T09:00:00Z"}},
      {"CRON_TZ=UTC 0 0,30 8-9,20 * * *",
       "2024-01-01T08:45:00Z",
       {"2024-01-01T09:00:00Z", "2024-01-01T09:30:00Z", "2024-01-01T20:00:00Z",
        "2024-01-01T20:30:00Z", "2024-01-02T08:00:00Z"}},
      // A step larger than the range keeps only its start.
      {"CRON_TZ=UTC 7/100 * * * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:07Z", "2024-01-01T00:01:07Z"}},
      // Leading zeros and "+".
      {"CRON_TZ=UTC 00 +05 007 * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T07:05:00Z", "2024-01-02T07:05:00Z"}},
      {"CRON_TZ=UTC +0/+30 * * * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:30Z", "2024-01-01T00:01:00Z"}},
      {"CRON_TZ=UTC 0 0 0 31 * *",
       "2024-01-31T00:00:00Z",
       {"2024-03-31T00:00:00Z", "2024-05-31T00:00:00Z",
        "2024-07-31T00:00:00Z"}},
      {"CRON_TZ=UTC 0 0 0 * 2 *",
       "2024-02-29T00:00:00Z",
       {"2025-02-01T00:00:00Z", "2025-02-02T00:00:00Z"}},
  });
}

TEST(CronTest, NamesInAnyCase) {
  // Names work as numbers do, also in ranges and with steps. JAN-MAR/2 is 1-3/2, that is January
  // and March, so from noon on 31 January the next firing is 1 March with all of February left
  // out. MON-FRI from Friday 5 January 13:00 goes over the weekend to Monday the 8th.
  RunCases({
      {"CRON_TZ=UTC 0 0 12 * JAN-MAR/2 *",
       "2024-01-31T12:00:00Z",
       {"2024-03-01T12:00:00Z"}},
      {"CRON_TZ=UTC 0 0 12 1 jAn,Jul *",
       "2024-01-01T12:00:00Z",
       {"2024-07-01T12:00:00Z", "2025-01-01T12:00:00Z"}},
      {"CRON_TZ=UTC 0 0 12 * * MON-FRI",
       "2024-01-05T13:00:00Z",
       {"2024-01-08T12:00:00Z", "2024-01-09T12:00:00Z"}},
      {"CRON_TZ=UTC 0 0 9 * * SUN",
       "2024-01-01T00:00:00Z",
       {"2024-01-07T09:00:00Z", "2024-01-14T09:00:00Z"}},
      {"CRON_TZ=UTC 0 0 9 * * sun",
       "2024-01-01T00:00:00Z",
       {"2024-01-07T09:00:00Z", "2024-01-14T09:00:00Z"}},
      // 0 is Sunday, 6 Saturday.
      {"CRON_TZ=UTC 0 0 9 * * 0",
       "2024-01-01T00:00:00Z",
       {"2024-01-07T09:00:00Z"}},
      {"CRON_TZ=UTC 0 0 9 * * 6",
       "2024-01-01T00:00:00Z",
       {"2024-01-06T09:00:00Z"}},
      {"CRON_TZ=UTC 0 0 9 * * Sat/2",  // Saturday only: 6 is the field's end
       "2024-01-01T00:00:00Z",
       {"2024-01-06T09:00:00Z", "2024-01-13T09:00:00Z"}},
  });
}

TEST(CronTest, DayRule) {
  RunCases({
      // Day of month open: Mondays only.
      {"CRON_TZ=UTC 0 0 12 * * MON",
       "2024-01-01T12:00:00Z",
       {"2024-01-08T12:00:00Z", "2024-01-15T12:00:00Z",
        "2024-01-22T12:00:00Z"}},
      {"CRON_TZ=UTC 0 0 12 ? * MON",
       "2024-01-01T12:00:00Z",
       {"2024-01-08T12:00:00Z"}},
      {"CRON_TZ=UTC 0 0 12 */1 * MON",
       "2024-01-01T12:00:00Z",
       {"2024-01-08T12:00:00Z"}},
      {"CRON_TZ=UTC 0 0 12 15,* * MON",
       "2024-01-01T12:00:00Z",
       {"2024-01-08T12:00:00Z"}},
      // Both restricted: the first of the month or a Monday.
      {"CRON_TZ=UTC 0 0 12 1 * MON",
       "2024-01-01T12:00:00Z",
       {"2024-01-08T12:00:00Z", "2024-01-15T12:00:00Z", "2024-01-22T12:00:00Z",
        "2024-01-29T12:00:00Z", "2024-02-01T12:00:00Z",
        "2024-02-05T12:00:00Z"}},
      // 1-31 and */2 are restrictions even though 1-31 takes every day.
      {"CRON_TZ=UTC 0 0 12 1-31 * MON",
       "2024-01-01T12:00:00Z",
       {"2024-01-02T12:00:00Z", "2024-01-03T12:00:00Z"}},
      {"CRON_TZ=UTC 0 0 12 */2 * MON",
       "2024-01-01T12:00:00Z",
       {"2024-01-03T12:00:00Z", "2024-01-05T12:00:00Z", "2024-01-07T12:00:00Z",
        "2024-01-08T12:00:00Z", "2024-01-09T12:00:00Z"}},
      // Day of week open: the first of the month only.
      {"CRON_TZ=UTC 0 0 12 1 * *",
       "2024-01-01T12:00:00Z",
       {"2024-02-01T12:00:00Z", "2024-03-01T12:00:00Z"}},
      {"CRON_TZ=UTC 0 0 12 1 * *,MON",
       "2024-01-01T12:00:00Z",
       {"2024-02-01T12:00:00Z"}},
      {"CRON_TZ=UTC 0 0 12 13 * FRI",  // 13ths or Fridays
       "2024-09-10T00:00:00Z",
       {"2024-09-13T12:00:00Z", "2024-09-20T12:00:00Z", "2024-09-27T12:00:00Z",
        "2024-10-04T12:00:00Z", "2024-10-11T12:00:00Z",
        "2024-10-13T12:00:00Z"}},
  });
}

TEST(CronTest, Descriptors) {
  // The starting points lie inside a period or exactly on its edge, and an edge is not returned
  // itself: @hourly from 00:00:00 first gives 01:00:00. @weekly fires at midnight at the start of
  // Sunday, here 7 January.
  RunCases({
      {"CRON_TZ=UTC @yearly", "2024-03-01T00:00:00Z", {"2025-01-01T00:00:00Z"}},
      {"CRON_TZ=UTC @annually",
       "2024-03-01T00:00:00Z",
       {"2025-01-01T00:00:00Z"}},
      {"CRON_TZ=UTC @monthly",
       "2024-03-01T00:00:00Z",
       {"2024-04-01T00:00:00Z", "2024-05-01T00:00:00Z"}},
      {"CRON_TZ=UTC @weekly",
       "2024-01-01T00:00:00Z",
       {"2024-01-07T00:00:00Z", "2024-01-14T00:00:00Z"}},
      {"CRON_TZ=UTC @daily",
       "2024-01-01T00:00:00Z",
       {"2024-01-02T00:00:00Z", "2024-01-03T00:00:00Z"}},
      {"CRON_TZ=UTC @midnight",
       "2024-01-01T23:59:59.999Z",
       {"2024-01-02T00:00:00Z"}},
      {"CRON_TZ=UTC @hourly",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T01:00:00Z", "2024-01-01T02:00:00Z"}},
  });
}

TEST(CronTest, EveryCountsFromTheWholeSecond) {
  // The fraction of the starting time does not carry over into the firings: 1m30s after 00:00:00.7
  // is 00:01:30, not 00:01:30.7. Likewise 500ms after 00:00:00.9 is 00:00:01, since the interval
  // becomes one second and counts from 00:00:00.
  RunCases({
      {"CRON_TZ=UTC @every 1m30s",
       "2024-01-01T00:00:00.7Z",
       {"2024-01-01T00:01:30Z", "2024-01-01T00:03:00Z"}},
      {"CRON_TZ=UTC @every 90s",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:01:30Z"}},
      {"CRON_TZ=UTC @every 1h30m",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T01:30:00Z"}},
      {"CRON_TZ=UTC @every 2.5m",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:02:30Z"}},
      // Cut down to whole seconds, one second at the least.
      {"CRON_TZ=UTC @every 500ms",
       "2024-01-01T00:00:00.9Z",
       {"2024-01-01T00:00:01Z", "2024-01-01T00:00:02Z"}},
      {"CRON_TZ=UTC @every 1500ms",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:01Z"}},
      {"CRON_TZ=UTC @every 1.9s",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:01Z"}},
      {"CRON_TZ=UTC @every 0s",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:01Z"}},
      {"CRON_TZ=UTC @every 100us",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:01Z"}},
      {"CRON_TZ=UTC @every 59999999999ns",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:59Z"}},
      {"CRON_TZ=UTC @every 1h0m0s",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T01:00:00Z"}},
      {"CRON_TZ=UTC @every .5m",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:30Z"}},
      // The interval does not care about the calendar.
      {"CRON_TZ=UTC @every 24h",
       "2024-02-28T10:00:00Z",
       {"2024-02-29T10:00:00Z", "2024-03-01T10:00:00Z"}},
  });
}

TEST(CronTest, NextIsStrictlyAfterAndWhole) {
  // A start that matches the schedule is never its own answer, while a start one millisecond
  // before a match gets that match. The last row checks both at the end of a year: 23:59:58 gives
  // 23:59:59, and from there the next firing is a full year away.
  RunCases({
      {"CRON_TZ=UTC 0 * * * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:01:00Z"}},
      {"CRON_TZ=UTC 0 * * * * *",
       "2024-01-01T00:00:59.999Z",
       {"2024-01-01T00:01:00Z"}},
      {"CRON_TZ=UTC * * * * * *",
       "2024-01-01T00:00:00.5Z",
       {"2024-01-01T00:00:01Z"}},
      {"CRON_TZ=UTC 59 59 23 31 12 *",
       "2024-12-31T23:59:58Z",
       {"2024-12-31T23:59:59Z", "2025-12-31T23:59:59Z"}},
  });
}

TEST(CronTest, TimeZonePrefix) {
  // The fields are read as wall time in the named zone. Midnight UTC is 08:00 in Shanghai, so
  // 09:00 there is one hour away on the same date. In Kolkata it is already 05:30 on 1 January, so
  // @daily first fires at the start of 2 January. A tab ends the prefix as well as a space does.
  RunCases({
      {"CRON_TZ=UTC 0 0 1 * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T01:00:00Z", "2024-01-02T01:00:00Z"}},
      {"TZ=UTC 0 0 1 * * *", "2024-01-01T00:00:00Z", {"2024-01-01T01:00:00Z"}},
      {"CRON_TZ=Asia/Shanghai 0 0 9 * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T09:00:00+08:00", "2024-01-02T09:00:00+08:00"}},
      {"TZ=America/New_York 0 0 9 * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T09:00:00-05:00"}},
      {"TZ=Asia/Kolkata @daily",
       "2024-01-01T00:00:00Z",
       {"2024-01-02T00:00:00+05:30"}},
      // Blanks around the fields are ignored; any blank separates.
      {"TZ=UTC   0\t0  1 * * *  ",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T01:00:00Z"}},
      {"TZ=UTC\t0 0 1 * * *", "2024-01-01T00:00:00Z", {"2024-01-01T01:00:00Z"}},
  });
}

// The host's zone is not known here, so no fixed text can be expected. The schedules are compared
// with absl::LocalTimeZone() and with one another instead.
TEST(CronTest, NoPrefixAndLocalUseTheHostZone) {
  absl::StatusOr<Schedule> plain = Parse("0 0 1 * * *");
  absl::StatusOr<Schedule> local = Parse("TZ=Local 0 0 1 * * *");
  absl::StatusOr<Schedule> cron_local = Parse("CRON_TZ=Local 0 0 1 * * *");
  // ASSERT, because the three values are dereferenced right below.
  ASSERT_TRUE(plain.ok() && local.ok() && cron_local.ok());
  EXPECT_EQ(plain->zone, absl::LocalTimeZone());
  EXPECT_EQ(local->zone, absl::LocalTimeZone());
  EXPECT_EQ(cron_local->zone, absl::LocalTimeZone());
  const absl::Time from = At("2024-06-15T12:34:56Z");
  const std::optional<absl::Time> next = Next(*plain, from);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(Next(*local, from), next);
  // Blanks around the six fields, a line end among them, do not change the schedule. Descriptors
  // are stricter: " @daily" is among the refused expressions.
  absl::StatusOr<Schedule> padded = Parse(" \t 0  0 1 * * *\t\n");
  ASSERT_TRUE(padded.ok()) << padded.status();
  EXPECT_EQ(Next(*padded, from), next);
  // The instant is turned back into wall time to show that the fields were read in the host's
  // zone. This relies on that zone having a 01:00 on the day found, since a wall time inside a gap
  // fires when the gap ends.
  const absl::CivilSecond civil =
      absl::ToCivilSecond(*next, absl::LocalTimeZone());
  EXPECT_EQ(civil.hour(), 1);
  EXPECT_EQ(civil.minute(), 0);
  EXPECT_EQ(civil.second(), 0);
}

TEST(CronTest, LeapDayAndNeverFiring) {
  // Each search starts at the previous firing, so leap days four years apart stay within reach one
  // after another. For 30 February, or day 31 in months of 30 days, Next has to give up and return
  // nothing instead of searching on without end.
  RunCases({
      {"CRON_TZ=UTC 0 0 0 29 2 *",
       "2023-01-01T00:00:00Z",
       {"2024-02-29T00:00:00Z", "2028-02-29T00:00:00Z",
        "2032-02-29T00:00:00Z"}},
      {"CRON_TZ=UTC 0 0 0 29 FEB *",
       "2024-03-01T00:00:00Z",
       {"2028-02-29T00:00:00Z"}},
      {"CRON_TZ=UTC 0 0 0 30 2 *", "2024-01-01T00:00:00Z", {}},
      {"CRON_TZ=UTC 0 0 0 31 4,6,9,11 *", "2024-01-01T00:00:00Z", {}},
  });
}

// The search runs through the end of the fifth year after the reference
// year; 2100 is no leap year, so from 2098 no 29 February is within reach.
TEST(CronTest, FiveYearHorizon) {
  // From 2097 the search ends with 2102: 2096 is past, 2100 has no 29 February and 2104 is too
  // far. From 2099 it ends with 2104 and just reaches the leap day. In the Tokyo row the start is
  // 08:00 on 1 January 2099 there; counted from the UTC year 2098, the search would end with 2103
  // and find nothing.
  RunCases({
      {"CRON_TZ=UTC 0 0 0 29 2 *",
       "2095-03-01T00:00:00Z",
       {"2096-02-29T00:00:00Z"}},
      {"CRON_TZ=UTC 0 0 0 29 2 *", "2097-01-01T00:00:00Z", {}},
      {"CRON_TZ=UTC 0 0 0 29 2 *", "2098-12-31T23:59:59Z", {}},
      {"CRON_TZ=UTC 0 0 0 29 2 *",
       "2099-01-01T00:00:00Z",
       {"2104-02-29T00:00:00Z"}},
      // The reference year is taken in the schedule's zone: in Tokyo this
      // instant is already in 2099.
      {"CRON_TZ=Asia/Tokyo 0 0 0 29 2 *",
       "2098-12-31T23:00:00Z",
       {"2104-02-29T00:00:00+09:00"}},
  });
}

// New York: 2024-03-10 02:00 EST -> 03:00 EDT; 2024-11-03 02:00 EDT -> 01:00
// EST.
TEST(CronTest, DaylightSavingNewYork) {
  // The hour field decides which rule applies: * and 0-23 both take every hour and follow the
  // running clock, while 1 or 2,3 are fixed wall times. In the row with 15,45 and 2,3, both 02:15
  // and 02:45 fall into the gap and become a single firing at 03:00, followed by the ordinary
  // 03:15 and 03:45. The start 01:15-05:00 lies in the second pass of the repeated hour, so 01:30
  // has already had its turn and the next firing is a day later.
  RunCases({
      // A fixed wall time in the gap fires when the gap ends.
      {"TZ=America/New_York 0 30 2 * * *",
       "2024-03-09T12:00:00-05:00",
       {"2024-03-10T03:00:00-04:00", "2024-03-11T02:30:00-04:00"}},
      {"TZ=America/New_York 0 0 3 * * *",  // the same instant, once
       "2024-03-10T01:00:00-05:00",
       {"2024-03-10T03:00:00-04:00", "2024-03-11T03:00:00-04:00"}},
      {"TZ=America/New_York 0 15,45 2,3 * * *",
       "2024-03-10T01:00:00-05:00",
       {"2024-03-10T03:00:00-04:00", "2024-03-10T03:15:00-04:00",
        "2024-03-10T03:45:00-04:00", "2024-03-11T02:15:00-04:00"}},
      // A repeated fixed wall time fires at its first occurrence only.
      {"TZ=America/New_York 0 30 1 * * *",
       "2024-11-02T12:00:00-04:00",
       {"2024-11-03T01:30:00-04:00", "2024-11-04T01:30:00-05:00"}},
      {"TZ=America/New_York 0 30 1 * * *",
       "2024-11-03T01:15:00-05:00",
       {"2024-11-04T01:30:00-05:00"}},
      {"TZ=America/New_York 0 */20 1 * * *",
       "2024-11-03T00:30:00-04:00",
       {"2024-11-03T01:00:00-04:00", "2024-11-03T01:20:00-04:00",
        "2024-11-03T01:40:00-04:00", "2024-11-04T01:00:00-05:00"}},
      {"TZ=America/New_York 0 0 2 * * *",
       "2024-11-03T01:15:00-04:00",
       {"2024-11-03T02:00:00-05:00"}},
      // A schedule that takes every hour follows the running clock: the gap
      // has no wall times, the repeated hour is run through twice.
      {"TZ=America/New_York 0 30 * * * *",
       "2024-03-10T01:00:00-05:00",
       {"2024-03-10T01:30:00-05:00", "2024-03-10T03:30:00-04:00",
        "2024-03-10T04:30:00-04:00"}},
      {"TZ=America/New_York 0 30 0-23 * * *",
       "2024-11-03T00:45:00-04:00",
       {"2024-11-03T01:30:00-04:00", "2024-11-03T01:30:00-05:00",
        "2024-11-03T02:30:00-05:00"}},
      {"TZ=America/New_York 0 */20 * * * *",
       "2024-11-03T01:50:00-04:00",
       {"2024-11-03T01:00:00-05:00", "2024-11-03T01:20:00-05:00"}},
      {"TZ=America/New_York * * * * * *",
       "2024-11-03T01:59:59-04:00",
       {"2024-11-03T01:00:00-05:00", "2024-11-03T01:00:01-05:00"}},
      {"TZ=America/New_York */5 * * * * *",
       "2024-03-10T01:59:50-05:00",
       {"2024-03-10T01:59:55-05:00", "2024-03-10T03:00:00-04:00",
        "2024-03-10T03:00:05-04:00"}},
      {"TZ=America/New_York @hourly",
       "2024-11-03T00:30:00-04:00",
       {"2024-11-03T01:00:00-04:00", "2024-11-03T01:00:00-05:00",
        "2024-11-03T02:00:00-05:00"}},
  });
}

// Berlin: 2024-03-31 02:00 CET -> 03:00 CEST; 2024-10-27 03:00 CEST -> 02:00
// CET.
TEST(CronTest, DaylightSavingBerlin) {
  // The row with SUN joins the gap with a day field: 31 March is a Sunday, and its firing moved to
  // 03:00 still counts for that day, with the next one a week later. In October the firing at
  // +02:00 is the first pass of 02:30; the second, at +01:00, is passed over.
  RunCases({
      {"TZ=Europe/Berlin 0 30 2 * * *",
       "2024-03-30T12:00:00+01:00",
       {"2024-03-31T03:00:00+02:00", "2024-04-01T02:30:00+02:00"}},
      {"TZ=Europe/Berlin 0 30 2 * * *",
       "2024-10-26T12:00:00+02:00",
       {"2024-10-27T02:30:00+02:00", "2024-10-28T02:30:00+01:00"}},
      {"TZ=Europe/Berlin 0 30 2 * * SUN",
       "2024-03-25T00:00:00+01:00",
       {"2024-03-31T03:00:00+02:00", "2024-04-07T02:30:00+02:00"}},
  });
}

// Lord Howe shifts by half an hour: 2024-04-07 02:00 +11 -> 01:30 +10:30;
// 2024-10-06 02:00 +10:30 -> 02:30 +11.
TEST(CronTest, DaylightSavingLordHowe) {
  // A shift of half an hour shows that nothing assumes whole hours. 02:15 lies in the gap and
  // fires at 02:30, where the gap ends, not an hour later. In the last row the clock goes from
  // 02:00+11:00 back to 01:30+10:30, so ten minutes after 01:50 the quarter hours 01:30 and 01:45
  // are run through again.
  RunCases({
      {"TZ=Australia/Lord_Howe 0 15 2 * * *",
       "2024-10-05T12:00:00+10:30",
       {"2024-10-06T02:30:00+11:00", "2024-10-07T02:15:00+11:00"}},
      {"TZ=Australia/Lord_Howe 0 45 1 * * *",
       "2024-04-06T12:00:00+11:00",
       {"2024-04-07T01:45:00+11:00", "2024-04-08T01:45:00+10:30"}},
      {"TZ=Australia/Lord_Howe 0 */15 * * * *",
       "2024-04-07T01:50:00+11:00",
       {"2024-04-07T01:30:00+10:30", "2024-04-07T01:45:00+10:30",
        "2024-04-07T02:00:00+10:30"}},
  });
}

// Havana moves its clocks at midnight: 2024-03-10 00:00 -> 01:00. A daily
// midnight job still fires that day, and only once on the day midnight
// repeats.
TEST(CronTest, DaylightSavingAtMidnight) {
  // Here the change hits the very start of a day. 10 March has no 00:00, so its firing comes at
  // 01:00-04:00, and the search from there must go on to 11 March. On 3 November the firing is the
  // midnight at -04:00; the one at -05:00, an hour later, is passed over.
  RunCases({
      {"TZ=America/Havana @daily",
       "2024-03-09T12:00:00-05:00",
       {"2024-03-10T01:00:00-04:00", "2024-03-11T00:00:00-04:00"}},
      // 2024-11-03 01:00 -> 00:00: midnight comes twice, fires once.
      {"TZ=America/Havana @daily",
       "2024-11-02T12:00:00-04:00",
       {"2024-11-03T00:00:00-04:00", "2024-11-04T00:00:00-05:00"}},
  });
}

TEST(CronTest, NextOfInfiniteTimeIsNone) {
  // This schedule matches every second, so an empty result can come only from the infinite
  // argument and not from a lack of matches.
  absl::StatusOr<Schedule> schedule = Parse("* * * * * *");
  ASSERT_TRUE(schedule.ok());
  EXPECT_EQ(Next(*schedule, absl::InfiniteFuture()), std::nullopt);
  EXPECT_EQ(Next(*schedule, absl::InfinitePast()), std::nullopt);
}

// An expression Parse must refuse. `why` is matched as a substring, which makes the wording of the
// messages part of what is tested: rewording one in the parser means changing the rows here.
struct Rejected {
  const char* expression;
  const char* why;  // a part of the error message
};

TEST(CronTest, Rejections) {
  // Several rows fix which error is reported when more than one could be. "tz=UTC" and " TZ=UTC"
  // are not taken as prefixes, so they count as a field and the six after them make seven. "@every
  // " is refused for its trailing blank, not for a missing duration. A number of twenty digits
  // must come out as out of range, not wrap round to a small value. 7 is no second name for
  // Sunday.
  const Rejected cases[] = {
      {"", "empty expression"},
      {"   ", "empty expression"},
      // Count of fields.
      {"*/5 * * * *", "found 5"},
      {"0 0 0 1 1 * 2024", "found 7"},
      {"0", "found 1"},
      // Out of range.
      {"60 * * * * *", "second field \"60\": 60 is out of range 0-59"},
      {"* 60 * * * *", "minute field \"60\": 60 is out of range 0-59"},
      {"* * 24 * * *", "hour field \"24\": 24 is out of range 0-23"},
      {"* * * 0 * *", "day-of-month field \"0\": 0 is out of range 1-31"},
      {"* * * 32 * *", "out of range 1-31"},
      {"* * * * 0 *", "month field \"0\": 0 is out of range 1-12"},
      {"* * * * 13 *", "out of range 1-12"},
      {"0 0 9 * * 7", "day-of-week field \"7\": 7 is out of range 0-6"},
      {"0 0 9 * * 1-7", "out of range 0-6"},
      {"99999999999999999999 * * * * *", "out of range 0-59"},
      // Range start above its end.
      {"10-5 * * * * *", "range start 10 is greater than its end 5"},
      {"* * * * * FRI-MON", "range start 5 is greater than its end 1"},
      {"* * * * DEC-JAN *", "greater than its end"},
      // Step 0, bad steps.
      {"*/0 * * * * *", "step 0 is not allowed"},
      {"5/0 * * * * *", "step 0 is not allowed"},
      {"1-10/00 * * * * *", "step 0 is not allowed"},
      {"*/ * * * * *", "step \"\" is not a number"},
      {"*/x * * * * *", "step \"x\" is not a number"},
      {"*/-1 * * * * *", "step \"-1\" is not a number"},
      // More than one "-" or "/".
      {"1-2-3 * * * * *", "more than one \"-\""},
      {"*/2/3 * * * * *", "more than one \"/\""},
      {"1/2/3 * * * * *", "more than one \"/\""},
      // Minus signs.
      {"-5 * * * * *", "negative values are not allowed"},
      {"* * * * * -1", "negative values are not allowed"},
      {"5- * * * * *", "the end of the range is missing"},
      // Stray characters.
      {"5x * * * * *", "\"5x\" is not a number"},
      {"1.5 * * * * *", "\"1.5\" is not a number"},
      {"# * * * * *", "\"#\" is not a number"},
      {"++5 * * * * *", "\"++5\" is not a number"},
      {"+ * * * * *", "\"+\" is not a number"},
      {"*-5 * * * * *", "\"*\" is not a number"},
      {"** * * * * *", "\"**\" is not a number"},
      {"1,,2 * * * * *", "empty list item"},
      {"1, * * * * *", "empty list item"},
      {"0 0 9 * * MON;TUE", "\"MON;TUE\" is not a number"},
      // Names where the field has none, unknown names.
      {"MON * * * * *", "names are not allowed in the second field"},
      {"* * * JAN * *", "names are not allowed in the day-of-month field"},
      {"* * * * JANUARY *", "unknown name \"JANUARY\""},
      {"* * * * * MONDAY", "unknown name \"MONDAY\""},
      {"* * * * MON *", "unknown name \"MON\""},
      {"* * * * * JAN", "unknown name \"JAN\""},
      // Descriptors.
      {"@Daily", "unknown descriptor \"@Daily\""},
      {"@DAILY", "unknown descriptor"},
      {"@dayly", "unknown descriptor"},
      {"@reboot", "unknown descriptor"},
      {"@daily extra", "unknown descriptor"},
      {"@", "unknown descriptor"},
      {" @daily", "must have nothing before or after it"},
      {"@daily ", "must have nothing before or after it"},
      {"@every", "unknown descriptor"},
      {"@every ", "must have nothing before or after it"},
      {"@every 5", "invalid duration \"5\""},
      {"@every -5s", "invalid duration"},
      {"@every +5s", "invalid duration"},
      {"@every 5 s", "invalid duration"},
      {"@every 1h 30m", "invalid duration"},
      {"@every  5s", "invalid duration"},
      {"@every 1x", "invalid duration"},
      {"@every inf", "invalid duration"},
      {"@every .s", "invalid duration"},
      {"@every 5S", "invalid duration"},
      {"@every 99999999999999999999h", "invalid duration"},
      {"@every1s", "unknown descriptor"},
      // Time-zone prefix.
      {"CRON_TZ=UTC", "must be followed by a blank"},
      {"TZ=UTC", "must be followed by a blank"},
      {"CRON_TZ=UTC ", "nothing follows the time-zone prefix"},
      {"CRON_TZ=UTC \t ", "nothing follows the time-zone prefix"},
      {"TZ=Mars/Olympus_Mons 0 0 1 * * *",
       "unknown time zone \"Mars/Olympus_Mons\""},
      {"TZ= 0 0 1 * * *", "unknown time zone \"\""},
      {"TZ=../../etc/passwd 0 0 1 * * *", "unknown time zone"},
      {"TZ=/usr/share/zoneinfo/UTC 0 0 1 * * *", "unknown time zone"},
      {"tz=UTC 0 0 1 * * *", "found 7"},
      {" TZ=UTC 0 0 1 * * *", "found 7"},
      {"CRON_TZ=UTC @Daily", "unknown descriptor \"@Daily\""},
      {"CRON_TZ=UTC */5 * * * *", "found 5"},
      {"CRON_TZ=UTC  @daily", "must have nothing before or after it"},
  };
  for (const Rejected& c : cases) {
    absl::StatusOr<Schedule> schedule = Parse(c.expression);
    // An accepted expression ends the test here, since the checks on code and message mean
    // something only for a refusal. A wrong code or message lets the remaining rows run.
    ASSERT_FALSE(schedule.ok()) << "accepted: \"" << c.expression << "\"";
    EXPECT_EQ(schedule.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(schedule.status().message()), HasSubstr(c.why))
        << "\"" << c.expression << "\"";
  }
}

TEST(CronTest, AgentDefaultsAreAccepted) {
  // These carry no zone prefix and so would fire in the host's zone; only their being accepted is
  // checked.
  for (const char* expression :
       {"*/30 * * * * *", "0 0 9 * * *", "0 0 * * * *", "*/5 * * * * *",
        "*/3 * * * * *", "*/10 * * * * *"}) {
    EXPECT_TRUE(Parse(expression).ok()) << expression;
  }
  // One of them is run in UTC across the end of a minute. After second 57 the field has no further
  // value, as 60 is outside it, and starts again at 0; the spacing stays at three seconds because
  // 60 is a multiple of 3.
  EXPECT_THAT(Firings("CRON_TZ=UTC */3 * * * * *", "2024-01-01T00:00:56Z", 3),
              ElementsAreArray({"2024-01-01T00:00:57Z", "2024-01-01T00:01:00Z",
                                "2024-01-01T00:01:03Z"}));
}

TEST(CronTest, EmptyWhenNeverFiring) {
  // Three firings are asked for, yet the loop in Firings stops at the first empty result, so the
  // list holds nothing at all.
  EXPECT_THAT(Firings("CRON_TZ=UTC 0 0 0 30 2 *", "2024-01-01T00:00:00Z", 3),
              IsEmpty());
}

}  // namespace
}  // namespace monitor::cron
