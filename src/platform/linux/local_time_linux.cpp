#include "platform/local_time.h"

namespace monitor::platform {

// Abseil finds the zone as the C library does (TZ, /etc/localtime).
void UseSystemTimeZone() {}

}  // namespace monitor::platform
