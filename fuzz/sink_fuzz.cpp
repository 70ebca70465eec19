// The sink's recording of reports from any client: the input is a sequence
// of reports, each a kind byte, a length byte and that many bytes of the
// kind's wire form, recorded a second apart. The fleet is then collected and
// written as Prometheus text, and once more after the staleness time, when
// no agent may be left.
#include <prometheus/text_serializer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "api/service.pb.h"
#include "fleet_metrics.h"

namespace {

template <typename Report>
void Record(monitor::sink::FleetMetrics& fleet, const uint8_t* data,
            size_t size, absl::Time at) {
  Report report;
  if (report.ParseFromArray(data, static_cast<int>(size))) {
    fleet.Record(report, at);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr absl::Duration kStale = absl::Minutes(5);
  monitor::sink::FleetMetrics fleet(kStale);
  absl::Time at = absl::FromUnixSeconds(1'800'000'000);
  while (size >= 2) {
    const uint8_t kind = data[0];
    const size_t length = std::min<size_t>(data[1], size - 2);
    const uint8_t* body = data + 2;
    switch (kind % 6) {
      case 0:
        Record<service::SystemInfoMonitor>(fleet, body, length, at);
        break;
      case 1:
        Record<service::AlarmInfoMonitor>(fleet, body, length, at);
        break;
      case 2:
        Record<service::BasisCurrentMonitor>(fleet, body, length, at);
        break;
      case 3:
        Record<service::MemoryCurrentMonitor>(fleet, body, length, at);
        break;
      case 4:
        Record<service::DiskCurrentMonitor>(fleet, body, length, at);
        break;
      case 5:
        Record<service::NetworkCurrentMonitor>(fleet, body, length, at);
        break;
    }
    data += 2 + length;
    size -= 2 + length;
    at += absl::Seconds(1);
  }
  prometheus::TextSerializer().Serialize(fleet.CollectAt(at));

  for (const auto& family : fleet.CollectAt(at + kStale + absl::Seconds(1))) {
    for (const auto& metric : family.metric) {
      if (family.name != "monitor_sink_agents" || metric.gauge.value != 0) {
        std::abort();
      }
    }
  }
  return 0;
}
