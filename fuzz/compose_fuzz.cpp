// Notice composition on any template and check fields: the input is the
// template, name, uri and finding separated by NUL bytes, then the times.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "notify/compose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (parts.size() < 4) {
    const size_t nul = input.find('\0', from);
    parts.push_back(input.substr(from, nul == std::string_view::npos
                                           ? std::string_view::npos
                                           : nul - from));
    if (nul == std::string_view::npos) break;
    from = nul + 1;
  }
  parts.resize(4);
  monitor::MonitorChecksConfig check;
  check.Name = std::string(parts[1]);
  check.Uri = std::string(parts[2]);
  // Instants from year 1 to far ahead, from the input's length and bytes.
  const int64_t seconds = static_cast<int64_t>(size) * 7919 * 86400 -
                          62135596800LL + (size ? data[size - 1] : 0);
  const absl::Time at = absl::FromUnixSeconds(seconds);
  monitor::ComposeNotice(parts[0], check, at, absl::UTCTimeZone());
  monitor::ComposeCertNotice(parts[0], check, at, absl::FixedTimeZone(28800),
                             size % 2 ? absl::Time() : at, parts[3]);
  return 0;
}
