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
  explicit FleetMetrics(absl::Duration stale_after);
  FleetMetrics(const FleetMetrics&) = delete;
  FleetMetrics& operator=(const FleetMetrics&) = delete;

  // Stores a report received at `received`.
  void Record(const service::SystemInfoMonitor& report, absl::Time received);
  void Record(const service::AlarmInfoMonitor& report, absl::Time received);
  void Record(const service::BasisCurrentMonitor& report, absl::Time received);
  void Record(const service::MemoryCurrentMonitor& report, absl::Time received);
  void Record(const service::DiskCurrentMonitor& report, absl::Time received);
  void Record(const service::NetworkCurrentMonitor& report,
              absl::Time received);

  // Counts a report refused for `reason` (a label value).
  void CountRefused(const std::string& reason);

  // The metric families as of `now`, after dropping the agents that went
  // silent for longer than the staleness time.
  std::vector<prometheus::MetricFamily> CollectAt(absl::Time now) const;

  // CollectAt(absl::Now()), for the exposer. (Const for the interface; it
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
  void Store(Kind kind, std::shared_ptr<const Report> Agent::*slot,
             const Report& report, absl::Time received);
  // The agent's entry, made when new; marks it heard from at `received`.
  // REQUIRES: mu_ held.
  Agent& Touch(const std::string& sys_no, Kind kind, absl::Time received);

  const absl::Duration stale_after_;
  mutable std::mutex mu_;
  // By sysNo; guarded by mu_. Mutable: a collection drops stale agents.
  mutable std::map<std::string, Agent> agents_;
  std::map<std::string, double> refused_;  // by reason; guarded by mu_
};

}  // namespace monitor::sink

#endif  // MONITOR_TOOLS_MONITOR_SINK_FLEET_METRICS_H_
