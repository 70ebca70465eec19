/*
 * Turns a schedule expression into bit sets, one per time field, and computes from them the next
 * instant the schedule fires. Parse takes off an optional zone prefix and sends the rest to
 * ParseDescriptor or ParseFields; a named descriptor goes on to ParseFields as well, while
 * "@every" stores only an interval. Next then either adds that interval or walks from one offset
 * change of the zone to the next, with FirstMatch searching the wall times in between. No state is
 * kept between calls, so a sequence of firings comes from calling Next again with a later `after`.
 */
#include "schedule/cron.h"

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/civil_time.h"

namespace monitor::cron {
namespace {

constexpr char kBlanks[] = " \t\n\v\f\r";

// The order matters here and in kDayNames: ParseValue adds a name's index to the field's minimum,
// so "MAR" at index 2 becomes 1 + 2 = 3.
constexpr std::array<absl::string_view, 12> kMonthNames = {
    "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
    "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<absl::string_view, 7> kDayNames = {
    "SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct Field {
  absl::string_view name;
  int min;
  int max;
  // Names standing for min, min + 1, ...; empty when the field has none.
  std::span<const absl::string_view> names = {};
};

// ParseFields uses the position in this table as the index of its result arrays, so the order must
// stay that of the expression. The maxima also bound the shifts in ParseItem: none may exceed 63,
// nor 31 for the fields Schedule holds in 32 bits.
constexpr Field kFields[6] = {
    {"second", 0, 59},
    {"minute", 0, 59},
    {"hour", 0, 23},
    {"day-of-month", 1, 31},
    {"month", 1, 12, kMonthNames},
    {"day-of-week", 0, 6, kDayNames},
};

absl::Status Reject(absl::string_view why) {
  return absl::InvalidArgumentError(why);
}

absl::Status RejectItem(const Field& field, absl::string_view item,
                        absl::string_view why) {
  return absl::InvalidArgumentError(
      absl::StrCat(field.name, " field \"", item, "\": ", why));
}

// A decimal number with an optional leading "+". Saturates far above any
// field's range so that long numbers are reported as out of range.
bool ParseNumber(absl::string_view text, int64_t* value) {
  if (absl::StartsWith(text, "+")) text.remove_prefix(1);
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return false;
    // Capping after each digit keeps v * 10 within int64_t however long the text is.
    v = std::min<int64_t>(v * 10 + (c - '0'), int64_t{1} << 40);
  }
  *value = v;
  return true;
}

absl::Status ParseValue(const Field& field, absl::string_view item,
                        absl::string_view text, int64_t* value) {
  // Must come before the letter test, since all_of is true for empty text. An item such as "-5"
  // ends up here because ParseItem splits it at the dash into "" and "5", hence the hint about
  // negative values.
  if (text.empty()) {
    return RejectItem(field, item,
                      "a value is missing (negative values are not allowed)");
  }
  // Text of letters only is treated as a name, and anything mixed, such as "5a", goes to
  // ParseNumber and is reported as not a number.
  if (std::all_of(text.begin(), text.end(), [](char c) {
        return absl::ascii_isalpha(static_cast<unsigned char>(c));
      })) {
    if (field.names.empty()) {
      return RejectItem(
          field, item,
          absl::StrCat("names are not allowed in the ", field.name, " field"));
    }
    for (size_t i = 0; i < field.names.size(); ++i) {
      if (absl::EqualsIgnoreCase(text, field.names[i])) {
        *value = field.min + static_cast<int64_t>(i);
        return absl::OkStatus();
      }
    }
    return RejectItem(field, item, absl::StrCat("unknown name \"", text, "\""));
  }
  if (!ParseNumber(text, value)) {
    return RejectItem(field, item,
                      absl::StrCat("\"", text, "\" is not a number"));
  }
  if (*value < field.min || *value > field.max) {
    return RejectItem(
        field, item,
        absl::StrCat(*value, " is out of range ", field.min, "-", field.max));
  }
  return absl::OkStatus();
}

// Adds the values of one list item to `bits`; sets `open` for "*" or "?"
// with no step or the step 1.
absl::Status ParseItem(const Field& field, absl::string_view item,
                       uint64_t* bits, bool* open) {
  if (item.empty()) return RejectItem(field, item, "empty list item");
  std::vector<absl::string_view> slash = absl::StrSplit(item, '/');
  // Splitting always yields at least one piece, so slash[0] exists even without a step.
  if (slash.size() > 2) return RejectItem(field, item, "more than one \"/\"");
  const absl::string_view range = slash[0];
  const bool has_step = slash.size() == 2;
  int64_t step = 1;
  if (has_step) {
    if (!ParseNumber(slash[1], &step)) {
      return RejectItem(
          field, item, absl::StrCat("step \"", slash[1], "\" is not a number"));
    }
    // A step of 0 would keep the loop below from ever advancing.
    if (step == 0) return RejectItem(field, item, "step 0 is not allowed");
  }

  int64_t lo = 0, hi = 0;
  const bool star = range == "*" || range == "?";
  if (star) {
    lo = field.min;
    hi = field.max;
  } else {
    std::vector<absl::string_view> dash = absl::StrSplit(range, '-');
    if (dash.size() > 2) return RejectItem(field, item, "more than one \"-\"");
    absl::Status status = ParseValue(field, item, dash[0], &lo);
    if (!status.ok()) return status;
    if (dash.size() == 2) {
      // Caught here because ParseValue would answer "5-" with its hint about negative values,
      // which does not fit a range without an end.
      if (dash[1].empty()) {
        return RejectItem(field, item, "the end of the range is missing");
      }
      status = ParseValue(field, item, dash[1], &hi);
      if (!status.ok()) return status;
      if (lo > hi) {
        return RejectItem(
            field, item,
            absl::StrCat("range start ", lo, " is greater than its end ", hi));
      }
    } else {
      // A single value with a step runs to the end of the field.
      hi = has_step ? field.max : lo;
    }
  }
  // Values are already within the field, so the shift stays below 64. In the seconds field "5/20"
  // runs from 5 to 59 and sets 5, 25 and 45; a step larger than the range sets just the first
  // value.
  for (int64_t v = lo; v <= hi; v += step) *bits |= uint64_t{1} << v;
  if (star && step == 1) *open = true;
  return absl::OkStatus();
}

absl::Status ParseField(const Field& field, absl::string_view text,
                        uint64_t* bits, bool* open) {
  // Items are or-ed into the same bits, so overlaps and duplicates do no harm. A stray comma, as
  // in "1,,2", produces an empty item, which ParseItem rejects.
  for (absl::string_view item : absl::StrSplit(text, ',')) {
    absl::Status status = ParseItem(field, item, bits, open);
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

absl::Status ParseFields(absl::string_view text, Schedule* schedule) {
  // Skipping empty pieces allows runs of blanks between the fields and blanks around them, so
  // Parse can pass the text untrimmed.
  std::vector<absl::string_view> fields =
      absl::StrSplit(text, absl::ByAnyChar(kBlanks), absl::SkipEmpty());
  if (fields.size() != 6) {
    return Reject(
        absl::StrCat("expected 6 fields (second minute hour day-of-month month "
                     "day-of-week), found ",
                     fields.size()));
  }
  // Results are gathered locally and copied once all six fields have parsed, so a rejected
  // expression leaves these members of `schedule` as they were.
  uint64_t bits[6] = {};
  bool open[6] = {};
  for (int i = 0; i < 6; ++i) {
    absl::Status status = ParseField(kFields[i], fields[i], &bits[i], &open[i]);
    if (!status.ok()) return status;
  }
  schedule->seconds = bits[0];
  schedule->minutes = bits[1];
  schedule->hours = static_cast<uint32_t>(bits[2]);
  schedule->days_of_month = static_cast<uint32_t>(bits[3]);
  schedule->months = static_cast<uint32_t>(bits[4]);
  schedule->days_of_week = static_cast<uint32_t>(bits[5]);
  schedule->dom_open = open[3];
  schedule->dow_open = open[5];
  return absl::OkStatus();
}

// The duration of "@every": one or more decimal numbers, each with an
// optional fraction and one of the units ns, us, ms, s, m, h. No sign.
bool IsDurationText(absl::string_view text) {
  // This check is stricter than absl::ParseDuration, which also takes a sign, "inf" and a bare
  // "0".
  if (text.empty()) return false;
  while (!text.empty()) {
    size_t i = 0;
    bool digits = false;
    // `digits` is shared by the whole part and the fraction, so ".5s" and "5.s" pass here but ".s"
    // does not.
    auto skip_digits = [&] {
      for (; i < text.size() && absl::ascii_isdigit(text[i]); ++i) {
        digits = true;
      }
    };
    skip_digits();
    if (i < text.size() && text[i] == '.') {
      ++i;
      skip_digits();
    }
    if (!digits) return false;
    text.remove_prefix(i);
    // The two-letter units go first: if "m" were tried before "ms", "500ms" would leave an "s"
    // without a number and be refused.
    if (absl::StartsWith(text, "ns") || absl::StartsWith(text, "us") ||
        absl::StartsWith(text, "ms")) {
      text.remove_prefix(2);
    } else if (absl::StartsWith(text, "s") || absl::StartsWith(text, "m") ||
               absl::StartsWith(text, "h")) {
      text.remove_prefix(1);
    } else {
      return false;
    }
  }
  return true;
}

absl::Status ParseDescriptor(absl::string_view text, Schedule* schedule) {
  // Each named descriptor is shorthand for a six-field expression.
  struct Named {
    absl::string_view name;
    absl::string_view fields;
  };
  constexpr Named kNamed[] = {
      {"@yearly", "0 0 0 1 1 *"},  {"@annually", "0 0 0 1 1 *"},
      {"@monthly", "0 0 0 1 * *"}, {"@weekly", "0 0 0 * * 0"},
      {"@daily", "0 0 0 * * *"},   {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  };
  // Going through ParseFields sets the open flags too. "@weekly" relies on this: its day of month
  // is open, so a day must match both fields and only Sundays remain.
  for (const Named& named : kNamed) {
    if (text == named.name) return ParseFields(named.fields, schedule);
  }
  // Exactly one space is taken off; a second one stays in the duration and makes it invalid.
  if (absl::StartsWith(text, "@every ")) {
    const absl::string_view duration = text.substr(7);
    absl::Duration d;
    if (!IsDurationText(duration) || !absl::ParseDuration(duration, &d)) {
      return Reject(absl::StrCat("@every: invalid duration \"", duration,
                                 "\" (write e.g. 90s, 1h30m, 2.5m, 500ms)"));
    }
    // Duration arithmetic saturates at infinity, which has no usable number of seconds for Next to
    // add.
    if (d == absl::InfiniteDuration()) {
      return Reject(
          absl::StrCat("@every: duration \"", duration, "\" is too long"));
    }
    // Cut down to whole seconds; one second at the least.
    schedule->every_seconds = std::max<int64_t>(1, absl::ToInt64Seconds(d));
    // The time fields stay empty, which is fine because Next takes the interval branch before
    // looking at them. "2.5m" gives 150 here, and "500ms" is raised from 0 to 1.
    return absl::OkStatus();
  }
  return Reject(absl::StrCat("unknown descriptor \"", text, "\""));
}

absl::Status LoadZone(const std::string& name, absl::TimeZone* zone) {
  if (name == "UTC") {
    *zone = absl::UTCTimeZone();
    return absl::OkStatus();
  }
  if (name == "Local") {
    *zone = absl::LocalTimeZone();
    return absl::OkStatus();
  }
  // Only names of the zone database: no file paths.
  const bool name_like =
      !name.empty() && name[0] != '/' && !absl::StrContains(name, "..") &&
      std::all_of(name.begin(), name.end(), [](char c) {
        return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '/' ||
               c == '_' || c == '-' || c == '+';
      });
  // The character check comes first, so a name that fails it never reaches the zone loader. An
  // empty name, as from "TZ= ", is refused the same way.
  if (!name_like || !absl::LoadTimeZone(name, zone)) {
    return Reject(absl::StrCat("unknown time zone \"", name, "\""));
  }
  return absl::OkStatus();
}

bool Has(uint64_t bits, int value) { return (bits >> value) & 1; }

// The lowest value >= `from` whose bit is set, or -1.
int NextValue(uint64_t bits, int from) {
  // Shifting a 64-bit value by 64 or more is undefined. The callers here pass at most 60, for
  // which no bit is left and the result is -1.
  if (from >= 64) return -1;
  const uint64_t rest = bits & (~uint64_t{0} << from);
  return rest == 0 ? -1 : std::countr_zero(rest);
}

// Converted case by case because absl::Weekday starts its numbering at Monday, while the
// day-of-week bits start at Sunday.
int CronWeekday(absl::CivilDay day) {
  switch (absl::GetWeekday(day)) {
    case absl::Weekday::sunday:
      return 0;
    case absl::Weekday::monday:
      return 1;
    case absl::Weekday::tuesday:
      return 2;
    case absl::Weekday::wednesday:
      return 3;
    case absl::Weekday::thursday:
      return 4;
    case absl::Weekday::friday:
      return 5;
    case absl::Weekday::saturday:
      return 6;
  }
  return 0;
}

// With both fields restricted, "0 0 0 13 * 5" matches every 13th and also every Friday. With "0 0
// 0 13 * *" the weekday field is open and has all its bits set, so requiring both leaves just the
// 13th.
bool DayMatches(const Schedule& s, absl::CivilDay day) {
  const bool dom = Has(s.days_of_month, day.day());
  const bool dow = Has(s.days_of_week, CronWeekday(day));
  if (s.dom_open || s.dow_open) return dom && dow;
  return dom || dow;
}

// The first civil second in [from, end) that the fields and the day rule
// match. Skips a whole month, day, hour or minute at a time when its field
// does not match.
std::optional<absl::CivilSecond> FirstMatch(const Schedule& s,
                                            absl::CivilSecond from,
                                            absl::CivilSecond end) {
  absl::CivilSecond c = from;
  // Each jump lands on the start of a later unit and the checks restart from the month, since the
  // jump may have crossed into a new day, month or year. For "0 30 9 * * *" from 10:20:45, no
  // later hour fits, so c moves to 00:00:00 the next day, then 09:00:00, then 09:30:00. As c only
  // moves forward, a date that does not exist, such as 30 February, ends at `end`.
  while (c < end) {
    if (!Has(s.months, c.month())) {
      // In December this asks from 13, finds nothing and moves to January of the next year.
      const int month = NextValue(s.months, c.month() + 1);
      c = month > 0 ? absl::CivilSecond(absl::CivilMonth(c.year(), month))
                    : absl::CivilSecond(absl::CivilYear(c) + 1);
      continue;
    }
    if (!DayMatches(s, absl::CivilDay(c))) {
      c = absl::CivilSecond(absl::CivilDay(c) + 1);
      continue;
    }
    if (!Has(s.hours, c.hour())) {
      const int hour = NextValue(s.hours, c.hour() + 1);
      c = hour >= 0 ? absl::CivilSecond(
                          absl::CivilHour(c.year(), c.month(), c.day(), hour))
                    : absl::CivilSecond(absl::CivilDay(c) + 1);
      continue;
    }
    if (!Has(s.minutes, c.minute())) {
      const int minute = NextValue(s.minutes, c.minute() + 1);
      c = minute >= 0 ? absl::CivilSecond(absl::CivilMinute(
                            c.year(), c.month(), c.day(), c.hour(), minute))
                      : absl::CivilSecond(absl::CivilHour(c) + 1);
      continue;
    }
    if (!Has(s.seconds, c.second())) {
      const int second = NextValue(s.seconds, c.second() + 1);
      c = second >= 0 ? absl::CivilSecond(c.year(), c.month(), c.day(),
                                          c.hour(), c.minute(), second)
                      : absl::CivilSecond(absl::CivilMinute(c) + 1);
      continue;
    }
    return c;
  }
  return std::nullopt;
}

// The hour field takes every hour: the schedule follows the running clock
// through offset changes (see cron.h).
bool FollowsRunningClock(const Schedule& s) {
  return s.hours == (uint32_t{1} << 24) - 1;
}

}  // namespace

absl::StatusOr<Schedule> Parse(std::string_view text) {
  const absl::string_view expression(text.data(), text.size());
  Schedule schedule;
  schedule.zone = absl::LocalTimeZone();
  absl::string_view rest = expression;
  // At most one prefix is read, and only at the very start of the text; a blank before it makes it
  // an ordinary field.
  for (absl::string_view prefix : {"TZ=", "CRON_TZ="}) {
    if (!absl::StartsWith(rest, prefix)) continue;
    rest.remove_prefix(prefix.size());
    const size_t blank = rest.find_first_of(kBlanks);
    if (blank == absl::string_view::npos) {
      return Reject(absl::StrCat("the time-zone prefix \"", expression,
                                 "\" must be followed by a blank and a "
                                 "schedule"));
    }
    absl::Status status =
        LoadZone(std::string(rest.substr(0, blank)), &schedule.zone);
    if (!status.ok()) return status;
    rest.remove_prefix(blank + 1);
    if (absl::StripAsciiWhitespace(rest).empty()) {
      return Reject("nothing follows the time-zone prefix");
    }
    break;
  }

  // `rest` is kept beside the trimmed copy so that the descriptor branch can detect surrounding
  // blanks. "TZ=UTC  @daily" with two blanks is therefore refused, while six fields after two
  // blanks are accepted.
  const absl::string_view trimmed = absl::StripAsciiWhitespace(rest);
  if (trimmed.empty()) return Reject("empty expression");
  if (trimmed[0] == '@') {
    if (trimmed.size() != rest.size()) {
      return Reject(absl::StrCat("the descriptor \"", trimmed,
                                 "\" must have nothing before or after it"));
    }
    absl::Status status = ParseDescriptor(rest, &schedule);
    if (!status.ok()) return status;
    return schedule;
  }
  absl::Status status = ParseFields(rest, &schedule);
  if (!status.ok()) return status;
  return schedule;
}

std::optional<absl::Time> Next(const Schedule& schedule, absl::Time after) {
  if (after == absl::InfiniteFuture() || after == absl::InfinitePast()) {
    return std::nullopt;
  }
  // Whole seconds, rounded towards the past.
  const absl::Time whole = absl::FromUnixSeconds(absl::ToUnixSeconds(after));
  // An `after` of 10.7 s with a 90 s interval gives 100 s: the fraction is dropped before the
  // interval is added.
  if (schedule.every_seconds > 0) {
    return whole + absl::Seconds(schedule.every_seconds);
  }

  const absl::TimeZone& zone = schedule.zone;
  // The limit is exclusive: for an `after` in 2024 it is the start of 2030. That reaches the next
  // 29 February in ordinary cases, but from 2096 the limit is 2102 and the next one, in 2104, is
  // not found.
  const absl::CivilSecond limit(
      absl::CivilYear(absl::ToCivilYear(after, zone).year() + 6));
  const bool running_clock = FollowsRunningClock(schedule);

  // The search walks the spans of constant offset between transitions: in
  // each, wall time and real time advance together.
  absl::Time lo = whole + absl::Seconds(1);  // first instant not yet searched
  // NextTransition looks strictly after its argument, so starting one second early catches a
  // change that happens exactly at `lo`. With a gap from 02:00 to 03:00 and `after` at 01:59:59,
  // `lo` is already the 03:00 instant; the span is empty, yet the gap is still examined and a
  // 02:30 job fires.
  absl::Time probe = lo - absl::Seconds(1);  // transitions after it are ahead
  while (true) {
    const absl::CivilSecond civil_lo = absl::ToCivilSecond(lo, zone);
    if (civil_lo >= limit) return std::nullopt;
    absl::TimeZone::CivilTransition transition;
    const bool has_transition = zone.NextTransition(probe, &transition);
    // Looking up `to` works for both kinds of change: after a gap it is the first valid wall time,
    // whose single instant is the change itself, and in an overlap it is a repeated time, whose
    // `trans` is the change.
    const absl::Time span_end =
        has_transition ? zone.At(transition.to).trans : absl::InfiniteFuture();
    if (span_end > lo) {
      const absl::CivilSecond civil_end =
          has_transition ? std::min(transition.from, limit) : limit;
      absl::CivilSecond from = civil_lo;
      while (std::optional<absl::CivilSecond> c =
                 FirstMatch(schedule, from, civil_end)) {
        // Valid because the offset is constant within the span. It also tells apart the two
        // occurrences of a repeated wall time, which the civil time alone cannot.
        const absl::Time t = lo + absl::Seconds(*c - civil_lo);
        if (!running_clock) {
          const absl::TimeZone::TimeInfo info = zone.At(*c);
          if (info.kind == absl::TimeZone::TimeInfo::REPEATED &&
              t != info.pre) {
            // Second occurrence of a repeated wall time: it already fired
            // at the first. Go on from the end of the repeated range.
            from = absl::ToCivilSecond(info.trans - absl::Seconds(1), zone) + 1;
            continue;
          }
        }
        return t;
      }
    }
    if (!has_transition) return std::nullopt;
    // A larger `to` means the clock jumped forward over [from, to). However many matches lie in
    // there, they yield one firing, and the next call starts after this instant and does not see
    // the gap again.
    if (!running_clock && transition.to > transition.from &&
        FirstMatch(schedule, transition.from, std::min(transition.to, limit))) {
      // A wall time skipped by the gap fires at the first instant after it.
      return span_end;
    }
    lo = std::max(lo, span_end);
    // Set to the change itself, not a second before it, so that the next round finds a later
    // transition instead of this one again.
    probe = span_end;
  }
}

}  // namespace monitor::cron
