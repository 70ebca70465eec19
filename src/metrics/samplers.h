// The metric samplers: each reads this host, sends one message through the
// process-wide server client and logs what failed. Started by the metric jobs
// (metrics/schedule.h), each run on a thread of its own; runs may overlap.
// None throws. Only the disk and network samplers keep state between runs:
// the counters and times their rates are measured against.
#ifndef MONITOR_METRICS_SAMPLERS_H_
#define MONITOR_METRICS_SAMPLERS_H_

namespace monitor {

// CPU use, socket count and load averages, as AddBasisCurrentMonitor.
void pushBasic();

// Memory and swap, as AddMemoryCurrentMonitor.
void pushMemory();

// Host description and CPU counts, as AddSystemInfoMonitor.
void pushSystemInfo();

// Partition sizes and disk I/O rates, as AddDiskCurrentMonitor; nothing at
// the first run (metrics/rates.h).
void pushDisk();

// Interface receive and send rates, as AddNetworkCurrentMonitor; nothing at
// the first run (metrics/rates.h).
void pushNetwork();

}  // namespace monitor

#endif  // MONITOR_METRICS_SAMPLERS_H_
