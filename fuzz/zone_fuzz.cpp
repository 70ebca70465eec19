// Windows' zone rules, as the system hands them over, on the zone data made
// from them: the input is the rule's fields as 16-bit numbers. The data must
// load in Abseil whenever the offsets are ones a zone can have, and every
// instant must then be in standard or daylight saving time of the rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "platform/windows/zone_rule.h"

namespace {

namespace cctz = absl::time_internal::cctz;
namespace cctz_extension = absl::time_internal::cctz_extension;

// The data of a rule being loaded, by name. Abseil keeps every zone it
// loaded, under its name, so each distinct data gets a name of its own.
std::map<std::string, std::string>& Zones() {
  static auto* zones = new std::map<std::string, std::string>;
  return *zones;
}

// The name each data was loaded under, and whether it loaded: the same rule
// comes again and again, and need not cost Abseil's memory again.
struct Loaded {
  std::string name;
  bool ok = false;
};
std::map<std::string, Loaded>& LoadedZones() {
  static auto* loaded = new std::map<std::string, Loaded>;
  return *loaded;
}

std::unique_ptr<cctz::ZoneInfoSource> Source(
    const std::string& name,
    const std::function<std::unique_ptr<cctz::ZoneInfoSource>(
        const std::string&)>& fallback) {
  const auto it = Zones().find(name);
  if (it == Zones().end()) return fallback(name);
  auto source = monitor::platform::win::ZoneInfoFromBytes(std::move(it->second));
  Zones().erase(it);
  return source;
}

int Field(const uint8_t*& data, size_t& size) {
  if (size < 2) return 0;
  const int value = static_cast<int16_t>(data[0] | data[1] << 8);
  data += 2;
  size -= 2;
  return value;
}

void ReadDate(const uint8_t*& data, size_t& size,
              monitor::platform::win::ZoneDate& date) {
  date.year = Field(data, size);
  date.month = Field(data, size);
  date.day_of_week = Field(data, size);
  date.day = Field(data, size);
  date.hour = Field(data, size);
  date.minute = Field(data, size);
  date.second = Field(data, size);
  date.milliseconds = Field(data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace monitor::platform::win;
  static const bool installed = [] {
    cctz_extension::zone_info_source_factory = &Source;
    return true;
  }();
  (void)installed;

  ZoneRule rule;
  rule.bias = Field(data, size);
  rule.standard_bias = Field(data, size);
  rule.daylight_bias = Field(data, size);
  ReadDate(data, size, rule.standard_date);
  ReadDate(data, size, rule.daylight_date);

  PosixTzString(rule);
  const int standard = -(rule.bias + rule.standard_bias) * 60;
  const int daylight = -(rule.bias + rule.daylight_bias) * 60;
  const std::string bytes = ZoneInfoData(rule);
  auto [it, fresh] = LoadedZones().try_emplace(bytes);
  absl::TimeZone zone;
  if (fresh) {
    it->second.name = absl::StrCat("fuzz/", LoadedZones().size());
    Zones()[it->second.name] = bytes;
    it->second.ok = absl::LoadTimeZone(it->second.name, &zone);
    Zones().erase(it->second.name);
  } else if (it->second.ok) {
    absl::LoadTimeZone(it->second.name, &zone);  // from Abseil's cache
  }
  const bool ok = it->second.ok;
  constexpr int kDay = 24 * 3600;
  if (std::abs(standard) >= kDay || std::abs(daylight) >= kDay) return 0;
  if (!ok) std::abort();
  for (int64_t seconds : {0LL, 1'000'000'000LL, 1'800'000'000LL,
                          1'815'000'000LL, 4'000'000'000LL}) {
    const int offset = zone.At(absl::FromUnixSeconds(seconds)).offset;
    if (offset != standard && offset != daylight) std::abort();
  }
  return 0;
}
