// The metric samplers: each reads the host, sends one message through the
// server client and logs what failed. Started by the metric jobs
// (agent/jobs.h), each run on a thread of its own; runs may overlap.
// None throws. Only the disk and network samplers keep state between runs:
// the counters and times their rates are measured against.
#ifndef MONITOR_METRICS_SAMPLERS_H_
#define MONITOR_METRICS_SAMPLERS_H_

#include "base/clock.h"
#include "config/settings.h"
#include "link/client.h"
#include "metrics/rates.h"
#include "platform/host.h"

namespace monitor {

// A dry run's stand-in for the server (monitor-doctor --once): takes each
// sample a sampler would send, or why it could not be filled. Called on the
// sampler's thread.
class SampleRecorder {
 public:
  virtual ~SampleRecorder() = default;
  // `sample` would go out now, by the call named "Add" and its message's
  // type name ("AddMemoryCurrentMonitor").
  virtual void Sample(const google::protobuf::Message& sample) = 0;
  // The sample of the message type `kind` could not be filled, for `why`.
  virtual void NoSample(const google::protobuf::Descriptor& kind,
                        const absl::Status& why) = 0;
};

// What the samplers use; all of it outlives every run.
struct MetricContext {
  const Settings& settings;
  host::HostReader& host;
  RateTables& rates;
  // The server client; none: every sampler logs that it has no client.
  link::MonitorServiceClient* client;
  Clock& clock;
  // A dry run's recorder, which then takes every sample in place of the
  // client, and every failure to fill one in place of the log.
  SampleRecorder* recorder = nullptr;
};

// CPU use, socket count and load averages, as AddBasisCurrentMonitor.
void pushBasic(const MetricContext& context);

// Memory and swap, as AddMemoryCurrentMonitor.
void pushMemory(const MetricContext& context);

// Host description and CPU counts, as AddSystemInfoMonitor.
void pushSystemInfo(const MetricContext& context);

// Partition sizes and disk I/O rates, as AddDiskCurrentMonitor; nothing at
// the first run (metrics/rates.h).
void pushDisk(const MetricContext& context);

// Interface receive and send rates, as AddNetworkCurrentMonitor; nothing at
// the first run (metrics/rates.h).
void pushNetwork(const MetricContext& context);

}  // namespace monitor

#endif  // MONITOR_METRICS_SAMPLERS_H_
