/*
 * Checks the two time formatters against fixed instants, so results do not depend on the machine's
 * clock or local zone. One writes RFC 3339 with whole seconds and an offset, the other a plain
 * date and time without one.
 */
#include "base/time_format.h"

#include <gtest/gtest.h>

namespace monitor {
namespace {

// Uses EXPECT_TRUE since a fatal assertion cannot return from a function with a result. An unknown
// name fails the test, which then continues in UTC.
absl::TimeZone Zone(const char* name) {
  absl::TimeZone zone;
  EXPECT_TRUE(absl::LoadTimeZone(name, &zone)) << name;
  return zone;
}

TEST(TimeFormatTest, Rfc3339SecondsUsesZForZeroOffset) {
  // The 123 ms must vanish from the output. Zones behind UTC also move the date: 01:30 at -02:30
  // is 23:00 on the 27th.
  const absl::Time t =
      absl::FromUnixMillis(1722130200123);  // 2024-07-28 01:30:00.123 UTC
  struct Case {
    const char* zone;
    const char* want;
  } cases[] = {
      {"UTC", "2024-07-28T01:30:00Z"},
      {"Asia/Shanghai", "2024-07-28T09:30:00+08:00"},
      {"America/New_York", "2024-07-27T21:30:00-04:00"},
      {"Asia/Kolkata", "2024-07-28T07:00:00+05:30"},
      {"Europe/London", "2024-07-28T02:30:00+01:00"},
      {"America/St_Johns", "2024-07-27T23:00:00-02:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRfc3339Seconds(t, Zone(c.zone)), c.want) << c.zone;
  }
  // London in winter has a zero offset without being UTC.
  EXPECT_EQ(FormatRfc3339Seconds(absl::FromUnixSeconds(1704067200),
                                 Zone("Europe/London")),
            "2024-01-01T00:00:00Z");
}

// Years 1 and 999 must be padded to 0001 and 0999.
TEST(TimeFormatTest, EarlyYearsKeepFourDigits) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  EXPECT_EQ(FormatRfc3339Seconds(
                absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), utc), utc),
            "0001-01-01T00:00:00Z");
  EXPECT_EQ(
      FormatNoticeTime(
          absl::FromCivil(absl::CivilSecond(999, 12, 31, 23, 59, 59), utc),
          utc),
      "0999-12-31 23:59:59");
}

TEST(TimeFormatTest, NoticeTimeIsZeroPadded) {
  EXPECT_EQ(FormatNoticeTime(
                absl::FromUnixSeconds(1704157445),  // 2024-01-02 01:04:05 UTC
                Zone("UTC")),
            "2024-01-02 01:04:05");
}

}  // namespace
}  // namespace monitor
