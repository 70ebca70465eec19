#include "base/time_format.h"

#include <cstdlib>

#include "absl/strings/str_format.h"

namespace monitor {
namespace {

// The calendar fields written out by hand: absl's %Y does not pad years
// before 1000 to four digits, and the zero time (year 1) must print as 0001.
std::string DateTime(const absl::CivilSecond& cs, char separator) {
  return absl::StrFormat("%04d-%02d-%02d%c%02d:%02d:%02d", cs.year(),
                         cs.month(), cs.day(), separator, cs.hour(),
                         cs.minute(), cs.second());
}

}  // namespace

std::string FormatRfc3339Seconds(absl::Time t, absl::TimeZone zone) {
  const absl::TimeZone::CivilInfo info = zone.At(t);
  std::string text = DateTime(info.cs, 'T');
  if (info.offset == 0) return text + "Z";
  const int minutes = std::abs(info.offset) / 60;
  return text + absl::StrFormat("%c%02d:%02d", info.offset < 0 ? '-' : '+',
                                minutes / 60, minutes % 60);
}

std::string FormatNoticeTime(absl::Time t, absl::TimeZone zone) {
  return DateTime(zone.At(t).cs, ' ');
}

absl::Time ZeroTime() {
  return absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0),
                         absl::UTCTimeZone());
}

}  // namespace monitor
