#include "platform/windows/zone_rule.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"

namespace monitor::platform::win {
namespace {

// "+08", "+0530", "-05": a UTC offset in minutes as the zone database names
// zones that have no abbreviation of their own.
std::string Abbreviation(int utc_offset) {
  const int minutes = std::abs(utc_offset);
  std::string text =
      absl::StrFormat("%c%02d", utc_offset < 0 ? '-' : '+', minutes / 60);
  if (minutes % 60 != 0) absl::StrAppendFormat(&text, "%02d", minutes % 60);
  return text;
}

// A POSIX offset (minutes west of UTC): "8", "-5:30", "0".
std::string PosixOffset(int minutes_west) {
  const int minutes = std::abs(minutes_west);
  std::string text = absl::StrCat(minutes_west < 0 ? "-" : "", minutes / 60);
  if (minutes % 60 != 0) absl::StrAppendFormat(&text, ":%02d", minutes % 60);
  return text;
}

bool ValidDate(const ZoneDate& date) {
  if (date.month < 1 || date.month > 12) return false;
  if (date.year == 0) {
    if (date.day < 1 || date.day > 5) return false;
    if (date.day_of_week < 0 || date.day_of_week > 6) return false;
  } else if (date.day < 1 || date.day > 31) {
    return false;
  }
  return date.hour >= 0 && date.hour < 24 && date.minute >= 0 &&
         date.minute < 60 && date.second >= 0 && date.second < 60 &&
         date.milliseconds >= 0 && date.milliseconds < 1000;
}

// The day of a calendar date as POSIX "Jn" counts it: 1 to 365, without 29
// February (which becomes the 28th).
int JulianDay(const ZoneDate& date) {
  static constexpr int kDaysBefore[] = {0,   31,  59,  90,  120, 151,
                                        181, 212, 243, 273, 304, 334};
  const int day = date.month == 2 && date.day == 29 ? 28 : date.day;
  return kDaysBefore[date.month - 1] + day;
}

// The transition's time of day in seconds. Windows often ends a day at
// 23:59:59.999: to the nearest second.
int SecondOfDay(const ZoneDate& date) {
  return date.hour * 3600 + date.minute * 60 + date.second +
         (date.milliseconds >= 500 ? 1 : 0);
}

// The local time (before the change) of a valid transition date in `year`,
// as the POSIX rule written for it places it.
absl::CivilSecond TransitionTime(const ZoneDate& date, int64_t year) {
  absl::CivilDay day;
  if (date.year != 0) {
    const int n = JulianDay(date);
    const bool leap = absl::CivilDay(year, 2, 29).month() == 2;
    day = absl::CivilDay(year, 1, 1) + (n - 1) + (leap && n >= 60 ? 1 : 0);
  } else {
    // Week `day` (5: the last) of the month in which `day_of_week` falls.
    const absl::CivilDay first(year, date.month, 1);
    const int first_weekday =
        (static_cast<int>(absl::GetWeekday(first)) + 1) % 7;  // 0: Sunday
    day = first + (date.day_of_week - first_weekday + 7) % 7 +
          7 * (date.day - 1);
    while (day.month() != date.month) day -= 7;
  }
  return absl::CivilSecond(day) + SecondOfDay(date);
}

// Whether the changes of offset follow one another in local time too, as
// Abseil requires of a zone. A daylight saving period shorter than its
// change of offset breaks that; no real zone has one, but a rule that did
// would load as no zone at all, and so as UTC.
bool TransitionsInOrder(const ZoneRule& rule) {
  const int64_t standard = -int64_t{rule.bias + rule.standard_bias} * 60;
  const int64_t daylight = -int64_t{rule.bias + rule.daylight_bias} * 60;
  // Each change: when it happens, and the local time it gives. The data
  // begins with a change to standard time at 1970-01-01T00:00:00Z, and the
  // rule takes over from there.
  const absl::Time epoch = absl::UnixEpoch();
  std::vector<std::pair<absl::Time, absl::CivilSecond>> changes = {
      {epoch, absl::CivilSecond(1970, 1, 1) + standard}};
  // 28 years hold every pattern of weekdays and leap years.
  for (int64_t year = 1970; year <= 1998; ++year) {
    const absl::CivilSecond begins = TransitionTime(rule.daylight_date, year);
    const absl::CivilSecond ends = TransitionTime(rule.standard_date, year);
    const absl::Time begins_at =
        absl::FromCivil(begins, absl::UTCTimeZone()) - absl::Seconds(standard);
    const absl::Time ends_at =
        absl::FromCivil(ends, absl::UTCTimeZone()) - absl::Seconds(daylight);
    if (begins_at > epoch) {
      changes.emplace_back(begins_at, begins + (daylight - standard));
    }
    if (ends_at > epoch) {
      changes.emplace_back(ends_at, ends + (standard - daylight));
    }
  }
  std::sort(changes.begin(), changes.end());
  for (size_t i = 1; i < changes.size(); ++i) {
    if (changes[i].first == changes[i - 1].first ||
        changes[i].second <= changes[i - 1].second) {
      return false;
    }
  }
  return true;
}

// ",M3.2.0/2" or ",J87/2:30": when a transition happens each year.
std::string PosixDate(const ZoneDate& date) {
  std::string text;
  if (date.year == 0) {
    text =
        absl::StrFormat(",M%d.%d.%d", date.month, date.day, date.day_of_week);
  } else {
    // The same day of the year every year.
    text = absl::StrFormat(",J%d", JulianDay(date));
  }
  const int seconds = SecondOfDay(date);
  absl::StrAppend(&text, "/", seconds / 3600);
  if (seconds % 3600 != 0) {
    absl::StrAppendFormat(&text, ":%02d", seconds / 60 % 60);
    if (seconds % 60 != 0) absl::StrAppendFormat(&text, ":%02d", seconds % 60);
  }
  return text;
}

bool HasDaylightTime(const ZoneRule& rule) {
  return rule.daylight_bias != rule.standard_bias &&
         ValidDate(rule.daylight_date) && ValidDate(rule.standard_date) &&
         TransitionsInOrder(rule);
}

void AppendBigEndian(uint64_t value, int bytes, std::string* out) {
  for (int i = bytes - 1; i >= 0; --i) {
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

class MemorySource : public absl::time_internal::cctz::ZoneInfoSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}

  std::size_t Read(void* ptr, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - pos_);
    bytes_.copy(static_cast<char*>(ptr), n, pos_);
    pos_ += n;
    return n;
  }

  int Skip(std::size_t offset) override {
    if (offset > bytes_.size() - pos_) return -1;
    pos_ += offset;
    return 0;
  }

 private:
  const std::string bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string PosixTzString(const ZoneRule& rule) {
  const int standard = rule.bias + rule.standard_bias;
  std::string text =
      absl::StrCat("<", Abbreviation(-standard), ">", PosixOffset(standard));
  if (!HasDaylightTime(rule)) return text;
  const int daylight = rule.bias + rule.daylight_bias;
  absl::StrAppend(&text, "<", Abbreviation(-daylight), ">",
                  PosixOffset(daylight), PosixDate(rule.daylight_date),
                  PosixDate(rule.standard_date));
  return text;
}

std::string ZoneInfoData(const ZoneRule& rule) {
  struct Type {
    int utc_offset_seconds;
    bool daylight;
    std::string abbreviation;
  };
  const int standard = rule.bias + rule.standard_bias;
  std::vector<Type> types = {{-standard * 60, false, Abbreviation(-standard)}};
  if (HasDaylightTime(rule)) {
    const int daylight = rule.bias + rule.daylight_bias;
    types.push_back({-daylight * 60, true, Abbreviation(-daylight)});
  }
  std::string chars;
  std::vector<int> abbreviation_index;
  for (const Type& type : types) {
    abbreviation_index.push_back(static_cast<int>(chars.size()));
    chars += type.abbreviation;
    chars.push_back('\0');
  }

  // Header and data, once with 4-byte times (version 1) and once with 8-byte
  // times. One transition, at 1970-01-01T00:00:00Z to standard time, so that
  // Abseil extends the footer's rule from 1970 on (with none it would start
  // from the dawn of time and reach no present year).
  std::string data;
  for (const int time_size : {4, 8}) {
    data += "TZif2";
    data.append(15, '\0');
    for (const size_t count : {size_t{0}, size_t{0}, size_t{0}, size_t{1},
                               types.size(), chars.size()}) {
      AppendBigEndian(count, 4, &data);
    }
    AppendBigEndian(0, time_size, &data);  // the transition's time
    data.push_back('\0');                  // its type
    for (size_t i = 0; i < types.size(); ++i) {
      AppendBigEndian(static_cast<uint32_t>(types[i].utc_offset_seconds), 4,
                      &data);
      data.push_back(types[i].daylight ? '\1' : '\0');
      data.push_back(static_cast<char>(abbreviation_index[i]));
    }
    data += chars;
  }
  absl::StrAppend(&data, "\n", PosixTzString(rule), "\n");
  return data;
}

std::string LocalZoneName(const char* tz, const char* localtime,
                          std::string_view system_default) {
  std::string_view name = tz != nullptr ? tz : ":localtime";
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name == "localtime") {
    return std::string(localtime != nullptr ? std::string_view(localtime)
                                            : system_default);
  }
  return std::string(name);
}

std::unique_ptr<absl::time_internal::cctz::ZoneInfoSource> ZoneInfoFromBytes(
    std::string bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

}  // namespace monitor::platform::win
