/*
 * Keeps the latest reports of each agent in memory and turns them into Prometheus metric families
 * when collected. Record stores a report under the agent's sysno; Touch creates or refreshes that
 * agent and enforces the agent limit. Alarm reports are folded into an accumulated AlarmState
 * instead of replacing the previous one. The maps are guarded by mu_, while stored reports and
 * alarm states are replaced and never edited, so CollectAt can copy the pointers under the lock
 * and build its output without it. Collecting also removes stale agents, along with their alarm
 * counts.
 */
#include "fleet_metrics.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_set.h"

namespace monitor::sink {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// The families, in the order they are exposed.
enum Family {
  // The value is an index into kSpecs and into the vector CollectAt returns, so a new family needs
  // its entry at the same position in both lists.
  kSystemInfo,
  kLastReport,
  kCpuBusy,
  kConnections,
  kLoad1,
  kLoad5,
  kLoad15,
  kMemoryTotal,
  kMemoryFree,
  kMemoryUsed,
  kSwapTotal,
  kSwapFree,
  kSwapUsed,
  kFilesystemSize,
  kFilesystemUsed,
  kDiskReadBytes,
  kDiskWrittenBytes,
  kDiskReads,
  kDiskWrites,
  kDiskReadTime,
  kDiskWriteTime,
  kNetworkReceiveBytes,
  kNetworkTransmitBytes,
  kNetworkReceivePackets,
  kNetworkTransmitPackets,
  kAlarmReports,
  kAlarmItemAlarming,
  kAlarmItemLastAlarm,
  kAgents,
  kRefusedReports,
  // Not a family but their number, so it must stay last.
  kFamilies
};

// What Prometheus is told about a family. The type also decides in Add whether a value is written
// as a counter or as a gauge.
struct FamilySpec {
  const char* name;
  MetricType type;
  const char* help;
};

// Must follow the order of Family. A swapped pair would still compile and would publish values
// under each other's names.
constexpr FamilySpec kSpecs[] = {
    {"monitor_system_info", MetricType::Gauge,
     "Host description from the agent's last system information report; "
     "always 1."},
    {"monitor_last_report_timestamp_seconds", MetricType::Gauge,
     "When the sink last received a report of this kind from the agent, in "
     "seconds since the Unix epoch."},
    {"monitor_cpu_busy_ratio", MetricType::Gauge,
     "CPU busy time since the previous basic sample, as a ratio (0-1)."},
    {"monitor_network_connections", MetricType::Gauge,
     "Network connections (sockets) open on the host."},
    {"monitor_load1", MetricType::Gauge, "Load average over 1 minute."},
    {"monitor_load5", MetricType::Gauge, "Load average over 5 minutes."},
    {"monitor_load15", MetricType::Gauge, "Load average over 15 minutes."},
    {"monitor_memory_total_bytes", MetricType::Gauge, "Memory total, bytes."},
    {"monitor_memory_free_bytes", MetricType::Gauge, "Memory free, bytes."},
    {"monitor_memory_used_bytes", MetricType::Gauge, "Memory used, bytes."},
    {"monitor_swap_total_bytes", MetricType::Gauge, "Swap total, bytes."},
    {"monitor_swap_free_bytes", MetricType::Gauge, "Swap free, bytes."},
    {"monitor_swap_used_bytes", MetricType::Gauge, "Swap used, bytes."},
    {"monitor_filesystem_size_bytes", MetricType::Gauge,
     "Capacity of the volume at the mount point, bytes."},
    {"monitor_filesystem_used_bytes", MetricType::Gauge,
     "Used bytes of the volume at the mount point."},
    {"monitor_disk_read_bytes_per_second", MetricType::Gauge,
     "Bytes read per second since the previous disk sample."},
    {"monitor_disk_written_bytes_per_second", MetricType::Gauge,
     "Bytes written per second since the previous disk sample."},
    {"monitor_disk_reads_per_second", MetricType::Gauge,
     "Read operations per second since the previous disk sample."},
    {"monitor_disk_writes_per_second", MetricType::Gauge,
     "Write operations per second since the previous disk sample."},
    {"monitor_disk_read_time_seconds_total", MetricType::Counter,
     "Time the disk spent reading, as the agent's reader counts it (whole "
     "seconds)."},
    {"monitor_disk_write_time_seconds_total", MetricType::Counter,
     "Time the disk spent writing, as the agent's reader counts it (whole "
     "seconds)."},
    {"monitor_network_receive_bytes_per_second", MetricType::Gauge,
     "Bytes received per second since the previous network sample."},
    {"monitor_network_transmit_bytes_per_second", MetricType::Gauge,
     "Bytes sent per second since the previous network sample."},
    {"monitor_network_receive_packets_per_second", MetricType::Gauge,
     "Packets received per second since the previous network sample."},
    {"monitor_network_transmit_packets_per_second", MetricType::Gauge,
     "Packets sent per second since the previous network sample."},
    {"monitor_alarm_reports_total", MetricType::Counter,
     "Alarm reports received from the agent, by type and status."},
    {"monitor_alarm_item_alarming", MetricType::Gauge,
     "1 while the item is alarming, 0 once a restore names it (or, for "
     "certExpire, once a later certificate report leaves it out)."},
    {"monitor_alarm_item_last_alarm_timestamp_seconds", MetricType::Gauge,
     "When an alarm report last named the item, in seconds since the Unix "
     "epoch."},
    {"monitor_sink_agents", MetricType::Gauge,
     "Agents whose series are exposed: heard from within the staleness "
     "time."},
    {"monitor_sink_refused_reports_total", MetricType::Counter,
     "Reports the sink refused, by reason."},
};

// Catches an entry missing from either list, but compares only the lengths, not the order.
static_assert(std::size(kSpecs) == kFamilies);

// Values of the "report" label, indexed by Kind in CollectAt, so their order must match that
// enumeration.
constexpr const char* kKindLabels[] = {"system_info", "alarm", "basic",
                                       "memory",      "disk",  "network"};

// The alarm counters every agent has from the start, so that the first
// report of each shows as an increase.
const std::pair<std::string, int> kKnownAlarmReports[] = {
    {"statusCheck", 1}, {"statusCheck", 0}, {"certExpire", 1}};

// Names the two statuses the sink acts on; another one keeps its number, so 2 becomes "2" and
// still gets its own series.
std::string StatusLabel(int status) {
  if (status == 1) return "alarm";
  if (status == 0) return "restore";
  return std::to_string(status);
}

// Keeps fractions of a second: 90.5 seconds after the epoch gives 90.5.
double UnixSeconds(absl::Time t) {
  return absl::ToDoubleSeconds(t - absl::UnixEpoch());
}

// Appends one series to `family`.
void Add(MetricFamily& family, Labels labels, double value) {
  ClientMetric& metric = family.metric.emplace_back();
  metric.label = std::move(labels);
  // The family's type must be set before its first series is added, as CollectAt does, or the
  // value could land in the wrong member.
  if (family.type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
}

// Six zeros are read as "no counters". An idle disk whose rates are all 0 still passes if it has
// any accumulated read or write time.
bool HasIoCounters(const service::MonitorCurrentDiskInfo& d) {
  return d.readcount() != 0 || d.writecount() != 0 || d.readbytes() != 0 ||
         d.writebytes() != 0 || d.readtime() != 0 || d.writetime() != 0;
}

}  // namespace

FleetMetrics::FleetMetrics(absl::Duration stale_after, FleetLimits limits)
    : stale_after_(stale_after), limits_(limits) {}

// Finds or creates the agent and notes the arrival of a report; the caller must hold mu_. Returns
// null when the agent is new and the limit leaves no room. The pointer refers into agents_, so it
// is good only while the lock is held and the entry exists.
FleetMetrics::Agent* FleetMetrics::Touch(const std::string& sys_no, Kind kind,
                                         absl::Time received) {
  // Known agents pass even at the limit. With a limit of 2, a stale A and a live B, a new C evicts
  // A and gets in; were A live too, C would be refused and counted.
  if (!agents_.contains(sys_no) && agents_.size() >= limits_.max_agents) {
    // Room made by those gone stale first; a collection would drop them.
    std::erase_if(agents_, [&](const auto& entry) {
      return IsStale(entry.second, received);
    });
    if (agents_.size() >= limits_.max_agents) {
      ++refused_[kRefusedAgentsLimit];
      return nullptr;
    }
  }
  auto [it, added] = agents_.try_emplace(sys_no);
  Agent& agent = it->second;
  // A default absl::Time is the Unix epoch, which would be exposed as a real report from 1970; the
  // infinite past marks kinds not yet received.
  if (added) agent.last_report.fill(absl::InfinitePast());
  // Reports may reach the lock out of order, so the later time wins and neither timestamp moves
  // backwards.
  agent.last_seen = std::max(agent.last_seen, received);
  agent.last_report[kind] = std::max(agent.last_report[kind], received);
  return &agent;
}

// Shared by the report kinds in which the newest report simply replaces the last; `slot` says
// which member of Agent receives it.
template <typename Report>
bool FleetMetrics::Store(Kind kind, std::shared_ptr<const Report> Agent::*slot,
                         const Report& report, absl::Time received) {
  // Copied outside the lock; the replaced report is freed after it.
  std::shared_ptr<const Report> copy = std::make_shared<const Report>(report);
  std::lock_guard<std::mutex> lock(mu_);
  Agent* agent = Touch(report.sysno(), kind, received);
  if (agent == nullptr) return false;
  // After the swap `copy` holds the replaced report. It was declared before the lock, so it is
  // destroyed after the unlock.
  copy.swap(agent->*slot);
  return true;
}

// Adds to the tally that the limit refusals in this class also use. Each distinct reason becomes a
// series of its own, so callers should keep to a small fixed set.
void FleetMetrics::CountRefused(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  ++refused_[reason];
}

bool FleetMetrics::Record(const service::SystemInfoMonitor& report,
                          absl::Time received) {
  return Store(kSystemInfoReport, &Agent::system_info, report, received);
}
bool FleetMetrics::Record(const service::BasisCurrentMonitor& report,
                          absl::Time received) {
  return Store(kBasicReport, &Agent::basic, report, received);
}
bool FleetMetrics::Record(const service::MemoryCurrentMonitor& report,
                          absl::Time received) {
  return Store(kMemoryReport, &Agent::memory, report, received);
}
bool FleetMetrics::Record(const service::DiskCurrentMonitor& report,
                          absl::Time received) {
  return Store(kDiskReport, &Agent::disk, report, received);
}
bool FleetMetrics::Record(const service::NetworkCurrentMonitor& report,
                          absl::Time received) {
  return Store(kNetworkReport, &Agent::network, report, received);
}

// Builds the agent's next alarm state from the current one and installs it only if both limits
// allow. A refused report changes nothing of the stored alarm state, its own count included.
bool FleetMetrics::Record(const service::AlarmInfoMonitor& report,
                          absl::Time received) {
  std::shared_ptr<const AlarmState> replaced;  // freed after the lock
  std::lock_guard<std::mutex> lock(mu_);
  const auto known = agents_.find(report.sysno());
  // An agent not seen before has no state yet. It is not created here, so that a report refused
  // further down does not leave an empty agent behind.
  const std::shared_ptr<const AlarmState> current =
      known != agents_.end() ? known->second.alarms : nullptr;
  // A new state rather than a change in place: a collection may still be
  // reading the old one.
  auto next = current ? std::make_shared<AlarmState>(*current)
                      : std::make_shared<AlarmState>();
  // A pair of type and status not seen before starts at zero, so its first report makes it 1.
  next->reports[{report.type(), report.status()}] += 1;
  const bool alarm = report.status() == 1;
  // Other statuses are counted above, but their item lists are ignored because they say neither
  // alarm nor restore.
  if (alarm || report.status() == 0) {
    std::set<ItemKey> named;
    for (const service::AlarmInfoItemMonitor& item : report.alarmlist()) {
      // The type is part of the key, so the same site can be alarming for one kind of check and
      // sound for another.
      ItemKey key{report.type(), item.businessno(), item.businessname(),
                  item.uri()};
      ItemState& state = next->items[key];
      state.alarming = alarm;
      state.last_named = received;
      // A restore leaves this time alone, so the series goes on showing when the item last
      // alarmed.
      if (alarm) state.last_alarm = received;
      named.insert(std::move(key));
    }
    // Certificate checks have no restore; each certificate report holds
    // every finding of its pass, so an item it leaves out was found sound.
    if (alarm && report.type() == "certExpire") {
      for (auto& [key, state] : next->items) {
        // If A and B were alarming and the new report names only A, B is set to 0 here. Items of
        // other types are left as they are.
        if (std::get<0>(key) == report.type() && !named.contains(key)) {
          state.alarming = false;
        }
      }
    }
  }
  // Forgets items that are sound and were last named longer ago than the staleness time. An
  // alarming item stays however old it is, since nothing has cleared it.
  std::erase_if(next->items, [&](const auto& entry) {
    return !entry.second.alarming &&
           received - entry.second.last_named > stale_after_;
  });
  // Checked after the clean-up, so forgotten items make room first. The second test bounds the
  // distinct pairs of type and status, which would otherwise grow with whatever values agents
  // send.
  if (next->items.size() > limits_.max_alarm_items ||
      next->reports.size() > limits_.max_alarm_items) {
    ++refused_[kRefusedAlarmItemsLimit];
    return false;
  }
  // Comes after the limit check, so a report refused there does not refresh the agent's last-seen
  // time.
  Agent* agent = Touch(report.sysno(), kAlarmReport, received);
  if (agent == nullptr) return false;
  // `current` still shares the old state at this point. It is released before the lock and
  // `replaced` after it, which leaves the final release outside.
  replaced = std::exchange(agent->alarms, std::move(next));
  return true;
}

std::vector<prometheus::MetricFamily> FleetMetrics::Collect() const {
  return CollectAt(absl::Now());
}

// Takes a snapshot under the lock, then builds the families from it without blocking Record. It is
// const to its callers, yet it erases agents that are stale at `now`.
std::vector<prometheus::MetricFamily> FleetMetrics::CollectAt(
    absl::Time now) const {
  std::vector<std::pair<std::string, Agent>> current;
  std::vector<Agent> dropped;  // freed after the lock
  std::map<std::string, double> refused;
  {
    std::lock_guard<std::mutex> lock(mu_);
    refused = refused_;
    current.reserve(agents_.size());
    for (auto it = agents_.begin(); it != agents_.end();) {
      if (IsStale(it->second, now)) {
        // Moved out rather than just erased, so that freeing the agent's reports does not lengthen
        // the time the lock is held.
        dropped.push_back(std::move(it->second));
        it = agents_.erase(it);
      } else {
        // Copies the agent's timestamps and pointers, not the reports; the shared pointers keep
        // those alive even if Record replaces them meanwhile.
        current.emplace_back(it->first, it->second);
        ++it;
      }
    }
  }

  // Each family is present even when it ends up without series, and Add needs its type from the
  // start.
  std::vector<MetricFamily> families(kFamilies);
  for (int f = 0; f < kFamilies; ++f) {
    families[f].name = kSpecs[f].name;
    families[f].help = kSpecs[f].help;
    families[f].type = kSpecs[f].type;
  }
  auto add = [&families](Family f, Labels labels, double value) {
    Add(families[f], std::move(labels), value);
  };

  for (const auto& [sys_no, agent] : current) {
    const ClientMetric::Label sys{"sys_no", sys_no};
    for (int kind = 0; kind < kKinds; ++kind) {
      // A kind never received has no series, rather than a timestamp of minus infinity.
      if (agent.last_report[kind] == absl::InfinitePast()) continue;
      add(kLastReport, {sys, {"report", kKindLabels[kind]}},
          UnixSeconds(agent.last_report[kind]));
    }
    // A null pointer means that no report of this kind has arrived; here and in the blocks below
    // its families then get no series for this agent.
    if (const auto& info = agent.system_info) {
      // The facts are in the labels and the value is constant, so a changed host name or kernel
      // version makes a new series.
      add(kSystemInfo,
          {sys,
           {"hostname", info->hostname()},
           {"os", info->os()},
           {"platform", info->platform()},
           {"platform_family", info->platformfamily()},
           {"platform_version", info->platformversion()},
           {"kernel_version", info->kernelversion()},
           {"cpu_physical", std::to_string(info->cpuphysicalcnt())},
           {"cpu_logical", std::to_string(info->cpulogicalcnt())}},
          1);
    }
    if (const auto& basic = agent.basic) {
      // The agent reports percent; Prometheus' convention is a ratio.
      add(kCpuBusy, {sys}, basic->cputotalpercent() / 100);
      add(kConnections, {sys}, basic->connections());
      add(kLoad1, {sys}, basic->loadavg1());
      add(kLoad5, {sys}, basic->loadavg5());
      add(kLoad15, {sys}, basic->loadavg15());
    }
    if (const auto& memory = agent.memory) {
      add(kMemoryTotal, {sys},
          static_cast<double>(memory->virtualtotalmemory()));
      add(kMemoryFree, {sys}, static_cast<double>(memory->virtualfreememory()));
      add(kMemoryUsed, {sys}, static_cast<double>(memory->virtualusedmemory()));
      add(kSwapTotal, {sys}, static_cast<double>(memory->swaptotalmemory()));
      add(kSwapFree, {sys}, static_cast<double>(memory->swapfreememory()));
      add(kSwapUsed, {sys}, static_cast<double>(memory->swapusedmemory()));
    }
    if (const auto& disk = agent.disk) {
      // One series per label set: a mount point listed twice counts once.
      absl::flat_hash_set<std::string_view> seen;
      for (const service::MonitorCurrentDiskInfo& d : disk->disklist()) {
        // The first entry for a mount point wins. Two series with equal labels in one family would
        // make the exposition invalid for Prometheus.
        if (!seen.insert(d.mountpoint()).second) continue;
        const Labels labels = {sys, {"mountpoint", d.mountpoint()}};
        add(kFilesystemSize, labels, static_cast<double>(d.total()));
        add(kFilesystemUsed, labels, static_cast<double>(d.used()));
        // A disk without I/O counters (or before its first rates) has only
        // its size.
        if (!HasIoCounters(d)) continue;
        add(kDiskReadBytes, labels, d.readbytes());
        add(kDiskWrittenBytes, labels, d.writebytes());
        add(kDiskReads, labels, d.readcount());
        add(kDiskWrites, labels, d.writecount());
        add(kDiskReadTime, labels, static_cast<double>(d.readtime()));
        add(kDiskWriteTime, labels, static_cast<double>(d.writetime()));
      }
    }
    if (const auto& network = agent.network) {
      absl::flat_hash_set<std::string_view> seen;
      for (const service::MonitorCurrentNetworkInfo& n :
           network->networklist()) {
        // The same rule for interfaces: a repeated name is skipped, not added to the first.
        if (!seen.insert(n.name()).second) continue;
        const Labels labels = {sys, {"interface", n.name()}};
        add(kNetworkReceiveBytes, labels, n.netbytesrecv());
        add(kNetworkTransmitBytes, labels, n.netbytessent());
        add(kNetworkReceivePackets, labels, n.netpacketsrecv());
        add(kNetworkTransmitPackets, labels, n.netpacketssent());
      }
    }
    // Lets an agent without alarm reports go through the same loops, so it still gets its zero
    // counters.
    const AlarmState no_alarms;
    const AlarmState& alarms = agent.alarms ? *agent.alarms : no_alarms;
    for (const auto& known : kKnownAlarmReports) {
      // A pair already counted gets its real value in the next loop; writing a zero here too would
      // duplicate the series.
      if (alarms.reports.contains(known)) continue;
      add(kAlarmReports,
          {sys, {"type", known.first}, {"status", StatusLabel(known.second)}},
          0);
    }
    for (const auto& [type_status, count] : alarms.reports) {
      add(kAlarmReports,
          {sys,
           {"type", type_status.first},
           {"status", StatusLabel(type_status.second)}},
          count);
    }
    for (const auto& [key, state] : alarms.items) {
      const auto& [type, business_no, business_name, uri] = key;
      const Labels labels = {sys,
                             {"business_no", business_no},
                             {"business_name", business_name},
                             {"uri", uri},
                             {"type", type}};
      add(kAlarmItemAlarming, labels, state.alarming ? 1 : 0);
      // An item without a recorded alarm time gets the 0 or 1 above but no timestamp, as the
      // infinite past is no usable number of seconds.
      if (state.last_alarm != absl::InfinitePast()) {
        add(kAlarmItemLastAlarm, labels, UnixSeconds(state.last_alarm));
      }
    }
  }
  // Counts the agents left after the stale ones were dropped, so it agrees with the series in this
  // same result.
  add(kAgents, {}, static_cast<double>(current.size()));
  // Uses the copy taken under the lock. A reason appears only after its first refusal, and these
  // counts outlive the agents concerned.
  for (const auto& [reason, count] : refused) {
    add(kRefusedReports, {{"reason", reason}}, count);
  }
  return families;
}

}  // namespace monitor::sink
