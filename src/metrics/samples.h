// Filling the basic, memory and system-information messages from the host
// reader. Each function reads the host in a fixed order, takes the time stamp
// after the readings and returns the filled message, or an error naming the
// reading that yielded nothing (the caller then sends nothing).
#ifndef MONITOR_METRICS_SAMPLES_H_
#define MONITOR_METRICS_SAMPLES_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "api/service.pb.h"
#include "base/clock.h"
#include "platform/host.h"

namespace monitor {

// What every message carries besides its figures: the configured system
// number (empty when not set) and the time stamp's clock and zone. The clock
// also measures the time between the firings of the rate samplers.
struct SampleContext {
  // `clock` must outlive the context.
  explicit SampleContext(Clock& clock) : clock(&clock) {}

  std::string sys_no;
  Clock* clock;
  absl::TimeZone zone = absl::LocalTimeZone();
};

// CPU busy percentage (rounded to 4 places), socket count (narrowed to 32
// bits), load averages (as read). Fails only when the CPU use gives no
// figure; a socket count or loads that cannot be read are sent as 0.
absl::StatusOr<service::BasisCurrentMonitor> SampleBasic(
    host::HostReader& reader, const SampleContext& context);

// Memory and swap in bytes, as read. Fails when either fails.
absl::StatusOr<service::MemoryCurrentMonitor> SampleMemory(
    host::HostReader& reader, const SampleContext& context);

// Host description and CPU counts. Fails when the description fails; a
// count that cannot be read is sent as 0.
absl::StatusOr<service::SystemInfoMonitor> SampleSystemInfo(
    host::HostReader& reader, const SampleContext& context);

}  // namespace monitor

#endif  // MONITOR_METRICS_SAMPLES_H_
