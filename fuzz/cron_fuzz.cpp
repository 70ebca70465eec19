// The schedule grammar on any text, and for every accepted schedule a few
// successive firing times from an instant taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "absl/time/time.h"
#include "schedule/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 4 bytes pick the start (seconds around 2024-2160), the rest is
  // the expression.
  int64_t offset = 0;
  if (size >= 4) {
    uint32_t raw;
    std::memcpy(&raw, data, 4);
    offset = raw;
    data += 4;
    size -= 4;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<monitor::cron::Schedule> schedule = monitor::cron::Parse(text);
  if (!schedule.ok()) return 0;
  absl::Time at = absl::FromUnixSeconds(1704067200 + offset);
  for (int i = 0; i < 3; ++i) {
    std::optional<absl::Time> next = monitor::cron::Next(*schedule, at);
    if (!next) break;
    if (*next <= at) __builtin_trap();  // firing times only move forward
    at = *next;
  }
  return 0;
}
