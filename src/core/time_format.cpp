#include "core/time_format.h"

namespace monitor {

std::string FormatRfc3339Seconds(absl::Time t, absl::TimeZone zone) {
  if (zone.At(t).offset == 0) {
    return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, zone);
  }
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, zone);
}

std::string FormatNoticeTime(absl::Time t, absl::TimeZone zone) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", t, zone);
}

}  // namespace monitor
