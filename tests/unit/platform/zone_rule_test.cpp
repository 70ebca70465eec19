// Windows' zone rules as Abseil zones: the POSIX TZ strings, and the
// zoneinfo data loaded through Abseil's zoneinfo hook, checked against the
// zone database where there is one (Linux; wine, which reads the Linux
// files). Built and run on Linux and, in the cross-build, under wine.
#include "platform/windows/zone_rule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"

namespace monitor::platform::win {
namespace {

namespace cctz_extension = absl::time_internal::cctz_extension;
using absl::time_internal::cctz::ZoneInfoSource;

// Rules as Windows' registry holds them (TZI): bias, standard bias,
// daylight bias, the end and the start of daylight saving time.
constexpr ZoneDate kNoDate{};
const ZoneRule kChina{-480, 0, -60, kNoDate, kNoDate};
const ZoneRule kIndia{-330, 0, -60, kNoDate, kNoDate};
const ZoneRule kEastern{300, 0, -60, {0, 11, 0, 1, 2}, {0, 3, 0, 2, 2}};
const ZoneRule kAusEastern{-600, 0, -60, {0, 4, 0, 1, 3}, {0, 10, 0, 1, 2}};
const ZoneRule kWEurope{-60, 0, -60, {0, 10, 0, 5, 3}, {0, 3, 0, 5, 2}};
const ZoneRule kNewfoundland{210, 0, -60, {0, 11, 0, 1, 2}, {0, 3, 0, 2, 2}};

TEST(ZoneRuleTest, PosixStrings) {
  const struct {
    const char* what;
    ZoneRule rule;
    const char* posix;
  } cases[] = {
      {"no daylight saving", kChina, "<+08>-8"},
      {"UTC", {}, "<+00>0"},
      {"half an hour", kIndia, "<+0530>-5:30"},
      {"west of UTC", kEastern, "<-05>5<-04>4,M3.2.0/2,M11.1.0/2"},
      {"southern summer", kAusEastern, "<+10>-10<+11>-11,M10.1.0/2,M4.1.0/3"},
      {"last week", kWEurope, "<+01>-1<+02>-2,M3.5.0/2,M10.5.0/3"},
      {"west, half an hour", kNewfoundland,
       "<-0330>3:30<-0230>2:30,M3.2.0/2,M11.1.0/2"},
      {"a standard bias", {0, 60, 0, kNoDate, kNoDate}, "<-01>1"},
      {"end of day 23:59:59.999",
       {-120,
        0,
        -60,
        {0, 10, 5, 5, 23, 59, 59, 999},
        {0, 2, 4, 5, 23, 59, 59, 999}},
       "<+02>-2<+03>-3,M2.5.4/24,M10.5.5/24"},
      {"minutes and seconds",
       {-60, 0, -30, {0, 10, 0, 5, 2, 30}, {0, 3, 0, 5, 1, 15, 20}},
       "<+01>-1<+0130>-1:30,M3.5.0/1:15:20,M10.5.0/2:30"},
      {"calendar dates of one year",
       {-210, 0, -60, {2022, 9, 3, 21, 23, 59, 59, 999}, {2022, 3, 1, 22, 0}},
       "<+0330>-3:30<+0430>-4:30,J81/0,J264/24"},
      {"29 February",
       {-60, 0, -60, {2024, 10, 0, 27, 3}, {2024, 2, 4, 29, 2}},
       "<+01>-1<+02>-2,J59/2,J300/3"},
      {"daylight bias equal to standard",
       {300, 0, 0, {0, 11, 0, 1, 2}, {0, 3, 0, 2, 2}},
       "<-05>5"},
      {"no end date", {300, 0, -60, kNoDate, {0, 3, 0, 2, 2}}, "<-05>5"},
      {"week 6", {300, 0, -60, {0, 11, 0, 1, 2}, {0, 3, 0, 6, 2}}, "<-05>5"},
      {"month 13", {300, 0, -60, {0, 13, 0, 1, 2}, {0, 3, 0, 2, 2}}, "<-05>5"},
      // Begins 02:05 (03:05 after), ends 04:00 daylight time (03:00 after):
      // the clock would cross its own change.
      {"daylight time shorter than its change",
       {-60, 0, -60, {0, 10, 0, 5, 4}, {0, 10, 0, 5, 2, 5}},
       "<+01>-1"},
      {"daylight time as long as its change",
       {-60, 0, -60, {0, 10, 0, 5, 4}, {0, 10, 0, 5, 2}},
       "<+01>-1"},
      {"daylight time a little longer than its change",
       {-60, 0, -60, {0, 10, 0, 5, 4, 1}, {0, 10, 0, 5, 2}},
       "<+01>-1<+02>-2,M10.5.0/2,M10.5.0/4:01"},
      // Daylight time an hour behind, from 00:00:30 on 1 January: its
      // first change would cross the data's own change at 1970's start.
      {"daylight time crossing the first change of the data",
       {0, 0, 60, {0, 10, 0, 4, 2}, {2024, 1, 0, 1, 0, 0, 30}},
       "<+00>0"},
      {"calendar dates crossing in years without 29 February",
       {-60, 0, -60, {2024, 3, 0, 1, 1}, {2024, 2, 0, 29, 23, 30}},
       "<+01>-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PosixTzString(c.rule), c.posix) << c.what;
  }
}

TEST(ZoneRuleTest, LocalZoneNameFollowsAbseil) {
  const char* const kDefault = "/etc/localtime";
  const struct {
    const char* tz;
    const char* localtime;
    const char* name;
  } cases[] = {
      {nullptr, nullptr, kDefault},
      {nullptr, "/somewhere/zone", "/somewhere/zone"},
      {":localtime", nullptr, kDefault},
      {"localtime", "X", "X"},
      {"Asia/Shanghai", "X", "Asia/Shanghai"},
      {":Asia/Shanghai", nullptr, "Asia/Shanghai"},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalZoneName(c.tz, c.localtime, kDefault), c.name)
        << (c.tz ? c.tz : "(unset)") << " "
        << (c.localtime ? c.localtime : "(unset)");
  }
}

// Serves ZoneInfoData(rule) to Abseil under "monitor-test/<n>" names while
// it lives.
class TestZones {
 public:
  TestZones() : previous_(cctz_extension::zone_info_source_factory) {
    cctz_extension::zone_info_source_factory = &Source;
  }
  ~TestZones() { cctz_extension::zone_info_source_factory = previous_; }

  // The rule as an Abseil zone, under a name of its own (Abseil keeps every
  // zone it loaded by name).
  absl::TimeZone Load(const ZoneRule& rule) {
    const std::string name = absl::StrCat("monitor-test/", Data().size());
    Data()[name] = ZoneInfoData(rule);
    absl::TimeZone zone;
    EXPECT_TRUE(absl::LoadTimeZone(name, &zone)) << PosixTzString(rule);
    return zone;
  }

 private:
  static std::map<std::string, std::string>& Data() {
    static auto* data = new std::map<std::string, std::string>;
    return *data;
  }

  static std::unique_ptr<ZoneInfoSource> Source(
      const std::string& name,
      const std::function<std::unique_ptr<ZoneInfoSource>(const std::string&)>&
          fallback) {
    const auto it = Data().find(name);
    if (it == Data().end()) return fallback(name);
    return ZoneInfoFromBytes(it->second);
  }

  const cctz_extension::ZoneInfoSourceFactory previous_;
};

int OffsetHours(absl::TimeZone zone, absl::CivilSecond utc) {
  return zone.At(absl::FromCivil(utc, absl::UTCTimeZone())).offset / 3600;
}

TEST(ZoneRuleTest, ZoneInfoGivesTheRuleInEveryYear) {
  TestZones zones;
  const absl::TimeZone eastern = zones.Load(kEastern);
  const absl::TimeZone sydney = zones.Load(kAusEastern);
  const absl::TimeZone china = zones.Load(kChina);
  for (const int year : {1971, 2024, 2031, 2099, 2500}) {
    SCOPED_TRACE(year);
    EXPECT_EQ(OffsetHours(eastern, absl::CivilSecond(year, 1, 15)), -5);
    EXPECT_EQ(OffsetHours(eastern, absl::CivilSecond(year, 7, 15)), -4);
    EXPECT_EQ(OffsetHours(sydney, absl::CivilSecond(year, 1, 15)), 11);
    EXPECT_EQ(OffsetHours(sydney, absl::CivilSecond(year, 7, 15)), 10);
    EXPECT_EQ(OffsetHours(china, absl::CivilSecond(year, 7, 15)), 8);
  }
  // The transitions of 2025: 9 March 02:00 EST, 2 November 02:00 EDT.
  const auto at = [](absl::CivilSecond utc) {
    return absl::FromCivil(utc, absl::UTCTimeZone());
  };
  EXPECT_EQ(eastern.At(at(absl::CivilSecond(2025, 3, 9, 6, 59, 59))).cs,
            absl::CivilSecond(2025, 3, 9, 1, 59, 59));
  EXPECT_EQ(eastern.At(at(absl::CivilSecond(2025, 3, 9, 7, 0, 0))).cs,
            absl::CivilSecond(2025, 3, 9, 3, 0, 0));
  EXPECT_EQ(eastern.At(at(absl::CivilSecond(2025, 11, 2, 5, 59, 59))).cs,
            absl::CivilSecond(2025, 11, 2, 1, 59, 59));
  EXPECT_EQ(eastern.At(at(absl::CivilSecond(2025, 11, 2, 6, 0, 0))).cs,
            absl::CivilSecond(2025, 11, 2, 1, 0, 0));
}

// Against the zone database, hour by hour over eight years, where the
// database is at hand.
TEST(ZoneRuleTest, ZoneInfoMatchesTheZoneDatabase) {
  TestZones zones;
  const struct {
    const char* name;
    ZoneRule rule;
  } cases[] = {
      {"America/New_York", kEastern}, {"Australia/Sydney", kAusEastern},
      {"Europe/Berlin", kWEurope},    {"Asia/Kolkata", kIndia},
      {"Asia/Shanghai", kChina},      {"America/St_Johns", kNewfoundland},
  };
  int compared = 0;
  for (const auto& c : cases) {
    absl::TimeZone reference;
    if (!absl::LoadTimeZone(c.name, &reference)) continue;
    ++compared;
    const absl::TimeZone ours = zones.Load(c.rule);
    const absl::Time end =
        absl::FromCivil(absl::CivilSecond(2032, 1, 1), absl::UTCTimeZone());
    for (absl::Time t = absl::FromCivil(absl::CivilSecond(2024, 1, 1),
                                        absl::UTCTimeZone());
         t < end; t += absl::Hours(1)) {
      for (const absl::Time u : {t - absl::Seconds(1), t}) {
        ASSERT_EQ(ours.At(u).offset, reference.At(u).offset)
            << c.name << " at " << absl::FormatTime(u);
        ASSERT_EQ(ours.At(u).is_dst, reference.At(u).is_dst)
            << c.name << " at " << absl::FormatTime(u);
      }
    }
  }
  if (compared == 0) GTEST_SKIP() << "no zone database here";
}

}  // namespace
}  // namespace monitor::platform::win
