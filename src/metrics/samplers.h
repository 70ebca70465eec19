// The metric samplers: each reads this host, sends one message through the
// process-wide server client and logs what failed. Started by the metric jobs
// (metrics/schedule.h), each run on a thread of its own; runs may overlap.
// None throws, none keeps state of its own between runs.
#ifndef MONITOR_METRICS_SAMPLERS_H_
#define MONITOR_METRICS_SAMPLERS_H_

namespace monitor {

// CPU use, socket count and load averages, as AddBasisCurrentMonitor.
void pushBasic();

// Memory and swap, as AddMemoryCurrentMonitor.
void pushMemory();

// Host description and CPU counts, as AddSystemInfoMonitor.
void pushSystemInfo();

// Disk and network rates: not sampled yet; these do nothing.
void pushDisk();
void pushNetwork();

}  // namespace monitor

#endif  // MONITOR_METRICS_SAMPLERS_H_
