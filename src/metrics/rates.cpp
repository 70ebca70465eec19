#include "metrics/rates.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/time_format.h"
#include "base/utf8.h"
#include "metrics/round.h"

namespace monitor {
namespace {

constexpr char kDiskKey[] = "Disk";
constexpr char kNetworkKey[] = "Network";

// Notes this firing's time under `sampler` and returns the seconds since the
// sampler's previous firing (nanosecond resolution), or nullopt on its first
// firing. One swap, so of two overlapping first firings only one is first.
std::optional<double> SecondsSincePrevious(RateTables& tables,
                                           const std::string& sampler,
                                           Clock& clock) {
  const SteadyTime now = clock.SteadyNow();
  std::optional<SteadyTime> previous = tables.last_sample.Swap(sampler, now);
  if (!previous) return std::nullopt;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - *previous);
  return static_cast<double>(elapsed.count()) / 1e9;
}

// Per second over `seconds`, rounded to 4 places. REQUIRES: current >=
// previous and seconds > 0.
double Rate(uint64_t previous, uint64_t current, double seconds) {
  return RoundToNearest(static_cast<double>(current - previous) / seconds, 4);
}

// Whether rates can be taken between two readings `seconds` apart: a counter
// that went down was reset, and its difference would wrap around to a rate
// near 1.8e19 per second; a time that did not move forward would divide by
// zero or give negative rates.
bool Measurable(const DiskCounters& before, const DiskCounters& after,
                double seconds) {
  return seconds > 0 && after.read_bytes >= before.read_bytes &&
         after.read_count >= before.read_count &&
         after.write_bytes >= before.write_bytes &&
         after.write_count >= before.write_count;
}

bool Measurable(const NetCounters& before, const NetCounters& after,
                double seconds) {
  return seconds > 0 && after.bytes_recv >= before.bytes_recv &&
         after.bytes_sent >= before.bytes_sent &&
         after.packets_recv >= before.packets_recv &&
         after.packets_sent >= before.packets_sent;
}

}  // namespace

std::optional<service::DiskCurrentMonitor> SampleDisk(
    host::HostReader& reader, RateTables& tables,
    const SampleContext& context) {
  const std::optional<double> seconds =
      SecondsSincePrevious(tables, kDiskKey, *context.clock);
  if (!seconds) return std::nullopt;
  host::DiskReading disks = reader.Disks(true);
  const std::vector<host::Partition> partitions =
      std::move(disks.partitions).value_or(std::vector<host::Partition>());
  const std::map<std::string, host::DiskIoCounters> io =
      std::move(disks.io).value_or(
          std::map<std::string, host::DiskIoCounters>());

  service::DiskCurrentMonitor message;
  std::set<std::string> stored;  // the keys this firing stored
  for (const host::Partition& partition : partitions) {
    service::MonitorCurrentDiskInfo* entry = message.add_disklist();
    // A string field must be UTF-8, or the receiver drops the whole report.
    entry->set_mountpoint(ReplaceInvalidUtf8(partition.mountpoint));
    // A volume that does not answer is listed as empty.
    const host::DiskUsage usage =
        reader.Usage(partition.mountpoint).value_or(host::DiskUsage());
    entry->set_total(usage.total);
    entry->set_used(usage.used);

    auto found = io.find(partition.mountpoint);
    if (found == io.end()) continue;
    const host::DiskIoCounters& now = found->second;
    const DiskCounters current{now.read_bytes, now.read_count, now.write_bytes,
                               now.write_count};
    const std::optional<DiskCounters> previous =
        tables.disk.Swap(partition.mountpoint, current);
    stored.insert(partition.mountpoint);
    if (!previous || !Measurable(*previous, current, *seconds)) continue;
    entry->set_readbytes(
        Rate(previous->read_bytes, current.read_bytes, *seconds));
    entry->set_writebytes(
        Rate(previous->write_bytes, current.write_bytes, *seconds));
    entry->set_readcount(
        Rate(previous->read_count, current.read_count, *seconds));
    entry->set_writecount(
        Rate(previous->write_count, current.write_count, *seconds));
    entry->set_readtime(now.read_time);
    entry->set_writetime(now.write_time);
  }
  tables.disk.RetainKeys(
      [&stored](const std::string& key) { return stored.count(key) > 0; });
  message.set_sysno(context.sys_no);
  message.set_time(FormatRfc3339Seconds(context.clock->Now(), context.zone));
  return message;
}

std::optional<service::NetworkCurrentMonitor> SampleNetwork(
    host::HostReader& reader, RateTables& tables,
    const SampleContext& context) {
  const std::optional<double> seconds =
      SecondsSincePrevious(tables, kNetworkKey, *context.clock);
  if (!seconds) return std::nullopt;
  const std::vector<host::NetIoCounters> interfaces =
      reader.NetIo().value_or(std::vector<host::NetIoCounters>());

  service::NetworkCurrentMonitor message;
  std::set<std::string> present;
  for (const host::NetIoCounters& nic : interfaces) {
    present.insert(nic.name);
    // An interface that never received anything is of no interest.
    if (nic.bytes_recv == 0) continue;
    const NetCounters current{nic.bytes_recv, nic.bytes_sent, nic.packets_recv,
                              nic.packets_sent};
    const std::optional<NetCounters> previous =
        tables.network.Swap(nic.name, current);
    if (!previous || !Measurable(*previous, current, *seconds)) continue;
    service::MonitorCurrentNetworkInfo* entry = message.add_networklist();
    entry->set_name(ReplaceInvalidUtf8(nic.name));
    entry->set_netbytesrecv(
        Rate(previous->bytes_recv, current.bytes_recv, *seconds));
    entry->set_netbytessent(
        Rate(previous->bytes_sent, current.bytes_sent, *seconds));
    entry->set_netpacketsrecv(
        Rate(previous->packets_recv, current.packets_recv, *seconds));
    entry->set_netpacketssent(
        Rate(previous->packets_sent, current.packets_sent, *seconds));
  }
  tables.network.RetainKeys(
      [&present](const std::string& key) { return present.count(key) > 0; });
  message.set_sysno(context.sys_no);
  message.set_time(FormatRfc3339Seconds(context.clock->Now(), context.zone));
  return message;
}

void PushDiskSample(host::HostReader& reader, RateTables& tables,
                    const SampleContext& context,
                    const SendFunction<service::DiskCurrentMonitor>& send) {
  std::optional<service::DiskCurrentMonitor> sample =
      SampleDisk(reader, tables, context);
  if (sample) SendStep(send(*sample));
}

void PushNetworkSample(
    host::HostReader& reader, RateTables& tables, const SampleContext& context,
    const SendFunction<service::NetworkCurrentMonitor>& send) {
  std::optional<service::NetworkCurrentMonitor> sample =
      SampleNetwork(reader, tables, context);
  if (sample) SendStep(send(*sample));
}

}  // namespace monitor
