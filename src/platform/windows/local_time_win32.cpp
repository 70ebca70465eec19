// The local time zone on Windows: the system's zone, handed to Abseil as
// zoneinfo data built from the system's rule, through Abseil's hook for
// zoneinfo sources. Named zones come from zoneinfo files in TZDIR or beside
// the executable. Abseil's own lookup (relative to the current drive's root:
// \etc\localtime, \usr\share\zoneinfo) is never used on Windows.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "platform/local_time.h"
#include "platform/windows/win_api.h"
#include "platform/windows/zone_rule.h"

namespace monitor::platform {
namespace {

using absl::time_internal::cctz::ZoneInfoSource;

// The name under which Abseil asks for the local zone when TZ is unset.
#if defined(_MSC_VER)
constexpr char kDefaultLocalName[] = "localtime";
#else
constexpr char kDefaultLocalName[] = "/etc/localtime";
#endif

// Zoneinfo files are small; anything larger is not one.
constexpr DWORD kMaxZoneFile = 1 << 20;

struct LocalZone {
  std::string name;         // what Abseil asks for as the local zone
  bool named = false;       // TZ or LOCALTIME chose the name
  std::string system_data;  // zoneinfo of the system's zone
};

absl::Mutex local_mu(absl::kConstInit);
LocalZone* local_zone ABSL_GUARDED_BY(local_mu) = nullptr;

win::ZoneDate FromSystemTime(const SYSTEMTIME& t) {
  return {t.wYear, t.wMonth,  t.wDayOfWeek, t.wDay,
          t.wHour, t.wMinute, t.wSecond,    t.wMilliseconds};
}

// The system's zone with its daylight saving rule for the current year (a
// zone whose rule changes from year to year has it in the registry's
// "Dynamic DST"). UTC when the system cannot say.
win::ZoneRule SystemRule() {
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  if (GetDynamicTimeZoneInformation(&dynamic) == TIME_ZONE_ID_INVALID) {
    return {};
  }
  TIME_ZONE_INFORMATION tzi{};
  SYSTEMTIME now{};
  GetSystemTime(&now);
  if (!GetTimeZoneInformationForYear(now.wYear, &dynamic, &tzi)) {
    tzi.Bias = dynamic.Bias;
    tzi.StandardBias = dynamic.StandardBias;
    tzi.DaylightBias = dynamic.DaylightBias;
    tzi.StandardDate = dynamic.StandardDate;
    tzi.DaylightDate = dynamic.DaylightDate;
  }
  win::ZoneRule rule{
      static_cast<int>(tzi.Bias), static_cast<int>(tzi.StandardBias),
      static_cast<int>(tzi.DaylightBias), FromSystemTime(tzi.StandardDate),
      FromSystemTime(tzi.DaylightDate)};
  // With automatic daylight saving switched off the zone keeps standard
  // time all year.
  if (dynamic.DynamicDaylightTimeDisabled) rule.daylight_date = {};
  return rule;
}

// Names of the zone database only ("Asia/Shanghai"): no drive, no absolute
// path, no way up.
bool ZoneName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  for (const absl::string_view part : absl::StrSplit(name, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  for (const char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '/' &&
        c != '_' && c != '-' && c != '+' && c != '.') {
      return false;
    }
  }
  return true;
}

std::wstring ExecutableDirectory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(),
                                       static_cast<DWORD>(buffer.size()));
    if (n == 0) return L"";
    if (n < buffer.size()) {
      std::wstring path(buffer.data(), n);
      return path.substr(0, path.find_last_of(L"\\/") + 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The zoneinfo file of a named zone: under TZDIR when that is set, else in
// "zoneinfo" beside the executable. Null when there is none.
std::unique_ptr<ZoneInfoSource> ReadZoneFile(const std::string& name) {
  if (!ZoneName(name)) return nullptr;
  const wchar_t* tzdir = _wgetenv(L"TZDIR");
  std::wstring path = tzdir != nullptr && *tzdir != L'\0'
                          ? std::wstring(tzdir) + L"\\"
                          : ExecutableDirectory() + L"zoneinfo\\";
  for (const wchar_t c : win::Wide(name)) path.push_back(c == L'/' ? L'\\' : c);

  win::Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
  if (!file.valid()) return nullptr;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxZoneFile) {
    return nullptr;
  }
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                &got, nullptr) ||
      got != bytes.size()) {
    return nullptr;
  }
  return win::ZoneInfoFromBytes(std::move(bytes));
}

// Abseil's hook: every zone Abseil loads by name (not UTC or fixed offsets)
// comes from here.
std::unique_ptr<ZoneInfoSource> ZoneSource(
    const std::string& name,
    const std::function<std::unique_ptr<ZoneInfoSource>(const std::string&)>&) {
  std::string system_data;
  {
    absl::MutexLock lock(&local_mu);
    if (local_zone == nullptr || name != local_zone->name) {
      return ReadZoneFile(name);
    }
    if (local_zone->named) {
      if (auto named = ReadZoneFile(name)) return named;
    }
    system_data = local_zone->system_data;
  }
  // A TZ that names no zone found here leaves the system's zone in place,
  // rather than UTC.
  return win::ZoneInfoFromBytes(std::move(system_data));
}

}  // namespace

void UseSystemTimeZone() {
  auto zone = std::make_unique<LocalZone>();
  // Read as Abseil reads them (the C runtime's copy of the environment).
  zone->name = win::LocalZoneName(std::getenv("TZ"), std::getenv("LOCALTIME"),
                                  kDefaultLocalName);
  zone->named = zone->name != kDefaultLocalName;
  zone->system_data = win::ZoneInfoData(SystemRule());
  {
    absl::MutexLock lock(&local_mu);
    delete local_zone;
    local_zone = zone.release();
  }
  absl::time_internal::cctz_extension::zone_info_source_factory = &ZoneSource;
}

}  // namespace monitor::platform
