// The disk and network samplers: per-second rates of the host's cumulative
// I/O counters, each measured against the counters a key had at an earlier
// firing and the time since the sampler's previous firing. That memory lives
// in tables that last as long as the process.
//
// A sampler's first firing only notes the time and sends nothing. Its second
// stores the first counters: disks are sent with their sizes only, and the
// interface list is empty. Rates come from the third firing on. Times
// between firings are read from the monotonic clock of the sample's context.
#ifndef MONITOR_METRICS_RATES_H_
#define MONITOR_METRICS_RATES_H_

#include <cstdint>
#include <optional>
#include <string>

#include "api/service.pb.h"
#include "base/clock.h"
#include "base/concurrent_map.h"
#include "metrics/samples.h"
#include "metrics/send.h"
#include "platform/host.h"

namespace monitor {

// The counters of one disk that rates are taken of, from one reading.
struct DiskCounters {
  uint64_t read_bytes = 0;
  uint64_t read_count = 0;
  uint64_t write_bytes = 0;
  uint64_t write_count = 0;
};

// The counters of one network interface that rates are taken of, from one
// reading.
struct NetCounters {
  uint64_t bytes_recv = 0;
  uint64_t bytes_sent = 0;
  uint64_t packets_recv = 0;
  uint64_t packets_sent = 0;
};

// What the two samplers remember between firings. A key's counters are kept
// as one record and replaced in one step, so a firing sees all of one earlier
// reading or none of it, never a mix of two overlapping firings' readings.
// A firing drops the counters of every key its reading did not have, so the
// tables hold only what the host has now (container hosts make and remove
// interfaces and mounts all day), and a disk or interface that comes back
// starts afresh: stored at its first firing back, rates from the next.
// Keys are the names as the reader gives them, not as sent. Safe for
// concurrent use.
struct RateTables {
  RateTables() = default;
  RateTables(const RateTables&) = delete;
  RateTables& operator=(const RateTables&) = delete;

  // Each sampler's previous firing, under "Disk" and "Network".
  ConcurrentMap<std::string, SteadyTime> last_sample;
  // Disk counters by mount point.
  ConcurrentMap<std::string, DiskCounters> disk;
  // Interface counters by interface name.
  ConcurrentMap<std::string, NetCounters> network;
};

// One firing of the disk sampler: nullopt on the sampler's first firing,
// else one entry per partition of reader.Disks(true), in its order, with
// the volume's total and used bytes (0 and 0 when its usage cannot be read).
// A partition whose mount point has I/O counters also gets read/write counts
// and bytes per second, rounded to 4 places, and its cumulative read and
// write times, when
//  - its counters were stored at an earlier firing,
//  - none of them went down since (a counter reset: a re-attached disk, a
//    driver reload, a counter wrapping), and
//  - the time since the previous firing is positive (overlapping firings can
//    take their times out of order).
// Otherwise those six fields are 0. Either way the current counters become
// the ones the next firing measures from, and the stored counters of every
// other mount point are dropped. Reader errors are not reported: whatever
// came back is used. The time stamp is taken last. A mount point that is
// not valid UTF-8 is sent with U+FFFD in place of each bad sequence
// (base/utf8.h); the reader is still asked with the name as it gave it.
std::optional<service::DiskCurrentMonitor> SampleDisk(
    host::HostReader& reader, RateTables& tables, const SampleContext& context);

// One firing of the network sampler: nullopt on the sampler's first firing,
// else one entry per interface of reader.NetIo(), in its order, with bytes
// and packets received and sent per second, rounded to 4 places, for each
// interface that has rates by the same three conditions as a disk. The other
// interfaces get no entry. An interface whose received-byte counter is 0 is
// skipped altogether and its stored counters are left as they were; every
// other interface's current counters become the ones the next firing
// measures from. The stored counters of interfaces not in the reading are
// dropped. Names are sent as disks' mount points are.
std::optional<service::NetworkCurrentMonitor> SampleNetwork(
    host::HostReader& reader, RateTables& tables, const SampleContext& context);

// A firing with its send step: the sample, unless this is the first firing,
// goes out through `send` (metrics/send.h). The tables have advanced whether
// or not the call succeeds.
void PushDiskSample(host::HostReader& reader, RateTables& tables,
                    const SampleContext& context,
                    const SendFunction<service::DiskCurrentMonitor>& send);
void PushNetworkSample(
    host::HostReader& reader, RateTables& tables, const SampleContext& context,
    const SendFunction<service::NetworkCurrentMonitor>& send);

}  // namespace monitor

#endif  // MONITOR_METRICS_RATES_H_
