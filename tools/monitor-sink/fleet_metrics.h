// The latest reports of every agent heard from, as Prometheus metric
// families: the state behind monitor-sink's /metrics.
#ifndef MONITOR_TOOLS_MONITOR_SINK_FLEET_METRICS_H_
#define MONITOR_TOOLS_MONITOR_SINK_FLEET_METRICS_H_

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "absl/time/time.h"
#include "api/service.pb.h"

namespace monitor::sink {

// What a hostile or broken client may make the sink keep.
struct FleetLimits {
  size_t max_agents = 10000;  // sysNo values tracked at once
  // Alarm items per agent, and (type, status) pairs of its alarm reports.
  size_t max_alarm_items = 1000;
};

// The reasons a report is refused, as monitor_sink_refused_reports_total
// labels them.
inline constexpr char kRefusedAgentsLimit[] = "agents_limit";
inline constexpr char kRefusedAlarmItemsLimit[] = "alarm_items_limit";

// Keeps, per `sysNo`, the last report of each kind and the alarm state the
// alarm reports build up, and turns them into metric families on demand.
// An agent none of whose reports arrived within `stale_after` of a
// collection is dropped with all its series, so that Prometheus marks them
// stale instead of repeating the last values.
//
// Safe for concurrent use: Record and Collect may run at the same time from
// any number of threads. A collection holds the lock only to copy pointers
// to the agents' reports (which are never changed once stored) and builds
// the families after releasing it, so a scrape never holds up a report.
class FleetMetrics : public prometheus::Collectable {
 public:
  explicit FleetMetrics(absl::Duration stale_after, FleetLimits limits = {});
  FleetMetrics(const FleetMetrics&) = delete;
  FleetMetrics& operator=(const FleetMetrics&) = delete;

  // Stores a report received at `received`; false when a limit refuses it
  // (counted, and nothing of it kept). A new sysNo beyond max_agents is
  // refused once the agents gone stale by `received` are dropped; an alarm
  // report that would leave its agent more than max_alarm_items items, or
  // (type, status) pairs, is refused. Items that are not alarming and that
  // no alarm report has named for the staleness time are dropped; alarming
  // ones stay until a report names them again or the agent goes stale,
  // since a lasting failure is named again only once per re-alarm interval.
  bool Record(const service::SystemInfoMonitor& report, absl::Time received);
  bool Record(const service::AlarmInfoMonitor& report, absl::Time received);
  bool Record(const service::BasisCurrentMonitor& report, absl::Time received);
  bool Record(const service::MemoryCurrentMonitor& report, absl::Time received);
  bool Record(const service::DiskCurrentMonitor& report, absl::Time received);
  bool Record(const service::NetworkCurrentMonitor& report,
              absl::Time received);

  // Counts a report refused for `reason` (a label value).
  void CountRefused(const std::string& reason);

  // The metric families as of `now`, after dropping the agents that went
  // silent for longer than the staleness time.
  std::vector<prometheus::MetricFamily> CollectAt(absl::Time now) const;

  // CollectAt(absl::Now()), for the endpoint. (Const for the interface; it
  // drops stale agents all the same.)
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  // The kinds of report, in the order of the service's methods.
  enum Kind {
    kSystemInfoReport,
    kAlarmReport,
    kBasicReport,
    kMemoryReport,
    kDiskReport,
    kNetworkReport,
    kKinds
  };

  // One alarm item as its labels: type, businessNo, businessName, uri.
  using ItemKey =
      std::tuple<std::string, std::string, std::string, std::string>;
  struct ItemState {
    bool alarming = false;
    absl::Time last_alarm = absl::InfinitePast();  // never alarmed
    absl::Time last_named = absl::InfinitePast();
  };
  // What the alarm reports of one agent add up to.
  struct AlarmState {
    // Reports by (type, status).
    std::map<std::pair<std::string, int>, double> reports;
    std::map<ItemKey, ItemState> items;
  };
  struct Agent {
    absl::Time last_seen = absl::InfinitePast();
    std::array<absl::Time, kKinds> last_report;
    std::shared_ptr<const service::SystemInfoMonitor> system_info;
    std::shared_ptr<const service::BasisCurrentMonitor> basic;
    std::shared_ptr<const service::MemoryCurrentMonitor> memory;
    std::shared_ptr<const service::DiskCurrentMonitor> disk;
    std::shared_ptr<const service::NetworkCurrentMonitor> network;
    std::shared_ptr<const AlarmState> alarms;
  };

  // Replaces the agent's report of `kind` with `report`.
  template <typename Report>
  bool Store(Kind kind, std::shared_ptr<const Report> Agent::*slot,
             const Report& report, absl::Time received);
  // Whether `agent` has been silent for longer than the staleness time.
  bool IsStale(const Agent& agent, absl::Time now) const {
    return now - agent.last_seen > stale_after_;
  }
  // The agent's entry, made when new unless max_agents refuses it (then
  // null, counted); marks it heard from at `received`. REQUIRES: mu_ held.
  Agent* Touch(const std::string& sys_no, Kind kind, absl::Time received);

  const absl::Duration stale_after_;
  const FleetLimits limits_;
  mutable std::mutex mu_;
  // By sysNo; guarded by mu_. Mutable: a collection drops stale agents.
  mutable std::map<std::string, Agent> agents_;
  std::map<std::string, double> refused_;  // by reason; guarded by mu_
};

}  // namespace monitor::sink

#endif  // MONITOR_TOOLS_MONITOR_SINK_FLEET_METRICS_H_
