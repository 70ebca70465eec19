// monitor-sink's fleet state as Prometheus metric families: names, labels
// and values per report, the alarm items, staleness, concurrent use and the
// limits; and the example dashboard's queries against those names.
#include "fleet_metrics.h"

#include <gmock/gmock.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <prometheus/check_names.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"

namespace monitor::sink {
namespace {

using prometheus::MetricFamily;
using ::testing::HasSubstr;
using LabelMap = std::map<std::string, std::string>;

// Base instant of the tests here. The timestamps expected below are this number plus whole
// seconds, so 1722130203 stands for a report recorded at kT0 + 3 s; changing it means changing
// those literals too.
const absl::Time kT0 = absl::FromUnixSeconds(1722130200);  // 2024-07-28

// Going through a map makes comparisons independent of the order in which labels are exported.
LabelMap LabelsOf(const prometheus::ClientMetric& m) {
  LabelMap labels;
  for (const auto& l : m.label) labels[l.name] = l.value;
  return labels;
}

// The series of family `name` whose labels are exactly `labels`: its value
// (counter or gauge), or nothing when there is no such series.
std::optional<double> Value(const std::vector<MetricFamily>& families,
                            const std::string& name, const LabelMap& labels) {
  // The lookup stops at the first series with an equal label map. An extra label, a lacking one or
  // a different value makes a series not match, so expectations pin the full label set and not
  // just the part they care about.
  for (const MetricFamily& f : families) {
    if (f.name != name) continue;
    for (const auto& m : f.metric) {
      if (LabelsOf(m) != labels) continue;
      // A family that is not a counter is read as a gauge; other metric types would need a branch
      // of their own here.
      return f.type == prometheus::MetricType::Counter ? m.counter.value
                                                       : m.gauge.value;
    }
  }
  // Reached both when no family has the name and when the family lacks the series. Absent is
  // distinct from 0, which several tests depend on; an expectation of nullopt therefore relies on
  // name and labels being spelt right.
  return std::nullopt;
}

// How many series carry sys_no=`sys_no`, over all families.
int SeriesOf(const std::vector<MetricFamily>& families,
             const std::string& sys_no) {
  int n = 0;
  for (const MetricFamily& f : families) {
    // operator[] on the temporary map yields "" for a series without sys_no, such as
    // monitor_sink_agents, so such a series is not counted for an agent with a name. The
    // comparison adds 0 or 1.
    for (const auto& m : f.metric) n += LabelsOf(m)["sys_no"] == sys_no;
  }
  return n;
}

// The figures add up: 4,000,000,000 free + 12,777,216,000 used = 16,777,216,000 total, and
// likewise for swap. They are too large for 32 bits, except the swap values, so a narrowing on the
// way to the metric would show.
service::MemoryCurrentMonitor Memory(const std::string& sys_no) {
  service::MemoryCurrentMonitor m;
  m.set_sysno(sys_no);
  m.set_virtualtotalmemory(16'777'216'000);
  m.set_virtualfreememory(4'000'000'000);
  m.set_virtualusedmemory(12'777'216'000);
  m.set_swaptotalmemory(2'147'483'648);
  m.set_swapfreememory(2'000'000'000);
  m.set_swapusedmemory(147'483'648);
  return m;
}

// Builds a report from agent "A"; a test that wants another agent must overwrite sysno afterwards.
// Status 1 is an alarm and 0 a restore. An empty `nos` gives a report without items, which still
// counts as a report of its type and status.
service::AlarmInfoMonitor Alarm(const std::string& type, int status,
                                const std::vector<std::string>& nos) {
  service::AlarmInfoMonitor a;
  a.set_sysno("A");
  a.set_type(type);
  a.set_status(status);
  a.set_alarminfo("text<br>");
  for (const std::string& no : nos) {
    service::AlarmInfoItemMonitor* item = a.add_alarmlist();
    item->set_businessno(no);
    item->set_businessname("检查 " + no);
    item->set_uri("https://example.test/" + no);
  }
  return a;
}

// The labels expected for an item that Alarm() made. The name and the URI are built from `no`
// exactly as there, and since Value() compares whole label sets, the two functions must change
// together.
LabelMap Item(const std::string& type, const std::string& no) {
  return {{"sys_no", "A"},
          {"type", type},
          {"business_no", no},
          {"business_name", "检查 " + no},
          {"uri", "https://example.test/" + no}};
}

// Sends one report of each kind except an alarm, a second apart, then collects once. The different
// offsets let the last-report timestamps show that each kind keeps its own time.
TEST(FleetMetricsTest, ExposesEachReportUnderPrometheusNames) {
  FleetMetrics fleet(absl::Minutes(5));
  service::SystemInfoMonitor info;
  info.set_sysno("A");
  info.set_hostname("web-1");
  info.set_os("linux");
  info.set_platform("debian");
  info.set_platformfamily("debian");
  info.set_platformversion("12.5");
  info.set_kernelversion("6.1.0-18-amd64");
  info.set_cpuphysicalcnt(4);
  info.set_cpulogicalcnt(8);
  fleet.Record(info, kT0);
  service::BasisCurrentMonitor basic;
  basic.set_sysno("A");
  // Sent as a percentage and exported as a ratio: 37.5 becomes 0.375. The value is exact in
  // binary, as are the load averages below, so comparing with EXPECT_EQ is sound.
  basic.set_cputotalpercent(37.5);
  basic.set_connections(412);
  basic.set_loadavg1(0.5);
  basic.set_loadavg5(0.25);
  basic.set_loadavg15(0.125);
  fleet.Record(basic, kT0 + absl::Seconds(1));
  fleet.Record(Memory("A"), kT0 + absl::Seconds(2));
  service::DiskCurrentMonitor disk;
  disk.set_sysno("A");
  service::MonitorCurrentDiskInfo* root = disk.add_disklist();
  root->set_mountpoint("/");
  root->set_total(100'000'000'000);
  root->set_used(91'000'000'000);
  root->set_readbytes(52428.8);
  root->set_writebytes(1024);
  root->set_readcount(12.5);
  root->set_writecount(3);
  root->set_readtime(17);
  root->set_writetime(40);
  // The I/O fields are left unset on purpose: the test later expects /boot to have its sizes but
  // no read rate, not a rate of 0.
  service::MonitorCurrentDiskInfo* boot = disk.add_disklist();
  boot->set_mountpoint("/boot");
  boot->set_total(500'000'000);
  boot->set_used(100'000'000);
  // The same mount point again (a bind mount): one series, the first.
  *disk.add_disklist() = *boot;
  // Entry 2 is the copy. Giving it another used size shows which entry won: the table expects
  // 100,000,000 for /boot, so a value of 1 would mean the later duplicate had replaced the first.
  disk.mutable_disklist(2)->set_used(1);
  fleet.Record(disk, kT0 + absl::Seconds(3));
  service::NetworkCurrentMonitor network;
  network.set_sysno("A");
  service::MonitorCurrentNetworkInfo* eth = network.add_networklist();
  eth->set_name("eth0");
  eth->set_netbytesrecv(333.3333);
  eth->set_netbytessent(100);
  eth->set_netpacketsrecv(5);
  eth->set_netpacketssent(4);
  fleet.Record(network, kT0 + absl::Seconds(4));

  // Ten seconds after kT0 is well within the five-minute staleness time, so none of the reports
  // has aged out.
  const std::vector<MetricFamily> families =
      fleet.CollectAt(kT0 + absl::Seconds(10));
  const LabelMap a = {{"sys_no", "A"}};
  const LabelMap root_labels = {{"sys_no", "A"}, {"mountpoint", "/"}};
  const LabelMap boot_labels = {{"sys_no", "A"}, {"mountpoint", "/boot"}};
  const LabelMap eth0 = {{"sys_no", "A"}, {"interface", "eth0"}};
  auto report = [](const char* kind) {
    return LabelMap{{"sys_no", "A"}, {"report", kind}};
  };
  auto alarms = [](const char* type, const char* status) {
    return LabelMap{{"sys_no", "A"}, {"type", type}, {"status", status}};
  };
  struct Case {
    std::string name;
    LabelMap labels;
    double value;
  };
  // The system info row carries its data in the labels, CPU counts included as text, and has the
  // constant value 1. The last row has no labels because it describes the sink itself and not an
  // agent.
  const Case cases[] = {
      {"monitor_system_info",
       {{"sys_no", "A"},
        {"hostname", "web-1"},
        {"os", "linux"},
        {"platform", "debian"},
        {"platform_family", "debian"},
        {"platform_version", "12.5"},
        {"kernel_version", "6.1.0-18-amd64"},
        {"cpu_physical", "4"},
        {"cpu_logical", "8"}},
       1},
      {"monitor_cpu_busy_ratio", a, 0.375},
      {"monitor_network_connections", a, 412},
      {"monitor_load1", a, 0.5},
      {"monitor_load5", a, 0.25},
      {"monitor_load15", a, 0.125},
      {"monitor_memory_total_bytes", a, 16'777'216'000},
      {"monitor_memory_free_bytes", a, 4'000'000'000},
      {"monitor_memory_used_bytes", a, 12'777'216'000},
      {"monitor_swap_total_bytes", a, 2'147'483'648},
      {"monitor_swap_free_bytes", a, 2'000'000'000},
      {"monitor_swap_used_bytes", a, 147'483'648},
      {"monitor_filesystem_size_bytes", root_labels, 100'000'000'000},
      {"monitor_filesystem_used_bytes", root_labels, 91'000'000'000},
      {"monitor_disk_read_bytes_per_second", root_labels, 52428.8},
      {"monitor_disk_written_bytes_per_second", root_labels, 1024},
      {"monitor_disk_reads_per_second", root_labels, 12.5},
      {"monitor_disk_writes_per_second", root_labels, 3},
      {"monitor_disk_read_time_seconds_total", root_labels, 17},
      {"monitor_disk_write_time_seconds_total", root_labels, 40},
      {"monitor_filesystem_size_bytes", boot_labels, 500'000'000},
      {"monitor_filesystem_used_bytes", boot_labels, 100'000'000},
      {"monitor_network_receive_bytes_per_second", eth0, 333.3333},
      {"monitor_network_transmit_bytes_per_second", eth0, 100},
      {"monitor_network_receive_packets_per_second", eth0, 5},
      {"monitor_network_transmit_packets_per_second", eth0, 4},
      {"monitor_last_report_timestamp_seconds", report("system_info"),
       1722130200},
      {"monitor_last_report_timestamp_seconds", report("basic"), 1722130201},
      {"monitor_last_report_timestamp_seconds", report("memory"), 1722130202},
      {"monitor_last_report_timestamp_seconds", report("disk"), 1722130203},
      {"monitor_last_report_timestamp_seconds", report("network"), 1722130204},
      // Counters exist at 0 from the start, so a first alarm is an increase.
      {"monitor_alarm_reports_total", alarms("statusCheck", "alarm"), 0},
      {"monitor_alarm_reports_total", alarms("statusCheck", "restore"), 0},
      {"monitor_alarm_reports_total", alarms("certExpire", "alarm"), 0},
      {"monitor_sink_agents", {}, 1},
  };
  // Value() returns an optional, so a missing series fails the comparison, even in the rows that
  // expect 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Value(families, c.name, c.labels), c.value);
  }
  // A disk without I/O counters has its size only; no alarm report yet.
  EXPECT_EQ(Value(families, "monitor_disk_reads_per_second", boot_labels),
            std::nullopt);
  // Although the alarm counters already exist at 0, the timestamp of the last alarm report appears
  // only once such a report has come in.
  EXPECT_EQ(
      Value(families, "monitor_last_report_timestamp_seconds", report("alarm")),
      std::nullopt);

  // Checks the output as a whole: a family name may occur once, and within a family a label set
  // may occur once. Prometheus treats repeated series in a scrape as an error, so a repeated mount
  // point must not reach the output twice.
  std::set<std::string> names;
  for (const MetricFamily& f : families) {
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    EXPECT_TRUE(prometheus::CheckMetricName(f.name)) << f.name;
    EXPECT_FALSE(f.help.empty()) << f.name;
    std::set<LabelMap> series;
    for (const auto& m : f.metric) {
      EXPECT_TRUE(series.insert(LabelsOf(m)).second) << f.name;
      for (const auto& l : m.label) {
        EXPECT_TRUE(prometheus::CheckLabelName(l.name)) << l.name;
      }
    }
  }
  // Large byte counts print exactly.
  const std::string text = prometheus::TextSerializer().Serialize(families);
  // The digits must be written out; a shortened form such as 1.6777216e+10 would not match.
  EXPECT_THAT(
      text,
      HasSubstr("monitor_memory_total_bytes{sys_no=\"A\"} 16777216000\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE monitor_alarm_reports_total counter\n"));
}

// Runs the steps in order against one FleetMetrics, so the expected values of a step build on all
// reports before it.
TEST(FleetMetricsTest, AlarmItemsFollowAlarmAndRestoreReports) {
  struct Step {
    service::AlarmInfoMonitor report;
    // Only the items listed here are checked after a step; an item that is not listed is not
    // asserted to be absent.
    std::map<LabelMap, double> alarming;  // expected afterwards
  };
  const LabelMap s1 = Item("statusCheck", "1");
  const LabelMap s2 = Item("statusCheck", "2");
  const LabelMap c3 = Item("certExpire", "3");
  const LabelMap c4 = Item("certExpire", "4");
  // The two types follow different rules. A certExpire alarm is taken as the full list of bad
  // certificates, so an item it leaves out drops to 0. For statusCheck an item returns to 0
  // through a restore that names it. s2 goes through the whole cycle: 1, then 0 in the second
  // step, and 1 again in the last.
  const Step steps[] = {
      {Alarm("statusCheck", 1, {"1", "2"}), {{s1, 1}, {s2, 1}}},
      {Alarm("statusCheck", 0, {"2"}), {{s1, 1}, {s2, 0}}},
      {Alarm("certExpire", 1, {"3", "4"}),
       {{s1, 1}, {s2, 0}, {c3, 1}, {c4, 1}}},
      // A later certificate pass found only 4: 3 was renewed. HTTP items are
      // not touched.
      {Alarm("certExpire", 1, {"4"}), {{s1, 1}, {s2, 0}, {c3, 0}, {c4, 1}}},
      {Alarm("statusCheck", 0, {"1"}), {{s1, 0}, {s2, 0}, {c3, 0}, {c4, 1}}},
      {Alarm("statusCheck", 1, {"2"}), {{s1, 0}, {s2, 1}, {c3, 0}, {c4, 1}}},
  };
  FleetMetrics fleet(absl::Minutes(5));
  absl::Time t = kT0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // The clock moves before the report is recorded, so step i lands on kT0 + i + 1 seconds. The
    // timestamps expected after the loop depend on this.
    t += absl::Seconds(1);
    fleet.Record(steps[i].report, t);
    const std::vector<MetricFamily> families = fleet.CollectAt(t);
    for (const auto& [labels, value] : steps[i].alarming) {
      EXPECT_EQ(Value(families, "monitor_alarm_item_alarming", labels), value)
          << labels.at("type") << " " << labels.at("business_no");
    }
  }
  const std::vector<MetricFamily> families = fleet.CollectAt(t);
  const char* kLast = "monitor_alarm_item_last_alarm_timestamp_seconds";
  // The time of the last alarm survives the end of the alarm. s1 was named in an alarm only in the
  // first step, and its restore at +5 s leaves 1722130201. s2 alarmed again in the sixth step and
  // moves to ...206. c3 was cleared at +4 s by being left out, so it keeps the ...203 of the
  // report that last named it.
  EXPECT_EQ(Value(families, kLast, s1), 1722130201);
  EXPECT_EQ(Value(families, kLast, s2), 1722130206);
  EXPECT_EQ(Value(families, kLast, c3), 1722130203);
  EXPECT_EQ(Value(families, kLast, c4), 1722130204);
  auto count = [&](const char* type, const char* status) {
    return Value(families, "monitor_alarm_reports_total",
                 {{"sys_no", "A"}, {"type", type}, {"status", status}});
  };
  // Reports are counted, not items: the statusCheck alarms of the first and last steps make 2,
  // although they name three items between them.
  EXPECT_EQ(count("statusCheck", "alarm"), 2);
  EXPECT_EQ(count("statusCheck", "restore"), 2);
  EXPECT_EQ(count("certExpire", "alarm"), 2);
  EXPECT_EQ(Value(families, "monitor_last_report_timestamp_seconds",
                  {{"sys_no", "A"}, {"report", "alarm"}}),
            1722130206);

  // A restore for an item never seen (the sink restarted meanwhile) shows
  // it at 0; another status is counted under its number and changes no item.
  FleetMetrics fresh(absl::Minutes(5));
  // Only the restore may create an item here. Status 7 is neither alarm nor restore, so its item
  // "8" must not appear.
  fresh.Record(Alarm("statusCheck", 0, {"9"}), kT0);
  fresh.Record(Alarm("statusCheck", 7, {"8"}), kT0);
  const std::vector<MetricFamily> after = fresh.CollectAt(kT0);
  EXPECT_EQ(
      Value(after, "monitor_alarm_item_alarming", Item("statusCheck", "9")), 0);
  // A restore sets no alarm time, and the series is left out instead of showing 0, which would
  // read as an alarm in 1970.
  EXPECT_EQ(Value(after, kLast, Item("statusCheck", "9")), std::nullopt);
  EXPECT_EQ(
      Value(after, "monitor_alarm_item_alarming", Item("statusCheck", "8")),
      std::nullopt);
  // The status label is a word for the two known values and the plain number for another one, here
  // "7".
  EXPECT_EQ(Value(after, "monitor_alarm_reports_total",
                  {{"sys_no", "A"}, {"type", "statusCheck"}, {"status", "7"}}),
            1);
}

// The age of an agent is measured from its latest report. With a limit of 30 s, A (last heard at
// kT0) is 30 s old in the first collection and stays, and 31 s old in the second and goes; B is
// then 21 s old.
TEST(FleetMetricsTest, DropsAnAgentSilentForLongerThanTheStalenessTime) {
  FleetMetrics fleet(absl::Seconds(30));
  fleet.Record(Memory("A"), kT0);
  fleet.Record(Alarm("statusCheck", 1, {"1"}), kT0);
  fleet.Record(Memory("B"), kT0 + absl::Seconds(10));

  // Exactly the staleness time: still there.
  std::vector<MetricFamily> families = fleet.CollectAt(kT0 + absl::Seconds(30));
  EXPECT_GT(SeriesOf(families, "A"), 0);
  EXPECT_EQ(Value(families, "monitor_sink_agents", {}), 2);

  families = fleet.CollectAt(kT0 + absl::Seconds(31));
  // Zero over all families: the alarm items and counters of A must go along with its memory
  // figures.
  EXPECT_EQ(SeriesOf(families, "A"), 0);
  EXPECT_GT(SeriesOf(families, "B"), 0);
  EXPECT_EQ(Value(families, "monitor_sink_agents", {}), 1);

  // Back again: a fresh start, its alarm state forgotten.
  fleet.Record(Memory("A"), kT0 + absl::Seconds(32));
  families = fleet.CollectAt(kT0 + absl::Seconds(32));
  EXPECT_EQ(Value(families, "monitor_memory_total_bytes", {{"sys_no", "A"}}),
            16'777'216'000);
  EXPECT_EQ(
      Value(families, "monitor_alarm_item_alarming", Item("statusCheck", "1")),
      std::nullopt);
  // The counter is there again but starts from 0, as for an agent seen for the first time.
  // Prometheus takes such a drop as a counter reset, so increases are still computed properly.
  EXPECT_EQ(
      Value(families, "monitor_alarm_reports_total",
            {{"sys_no", "A"}, {"type", "statusCheck"}, {"status", "alarm"}}),
      0);
}

// Many agents reporting while scrapes run: every report lands, and every
// collection sees whole reports.
TEST(FleetMetricsTest, TakesReportsAndCollectionsAtTheSameTime) {
  // All reports and collections use kT0, so nothing goes stale, however long the threads take.
  FleetMetrics fleet(absl::Minutes(5));
  // Makes 4 x 50 = 200 agents. The thread number is part of the agent's name, so no two threads
  // report for the same agent and the final values do not depend on scheduling.
  constexpr int kThreads = 4, kAgentsPerThread = 50, kRounds = 20;
  std::atomic<bool> done{false};
  // Collects in a loop while the reporters write. A used-memory value below 1000 would mean that a
  // collection saw an agent whose report was only partly stored.
  std::thread scraper([&] {
    while (!done) {
      for (const MetricFamily& f : fleet.CollectAt(kT0)) {
        if (f.name != "monitor_memory_used_bytes") continue;
        for (const auto& m : f.metric) {
          // Every report below sets it, from 1000 up.
          ASSERT_GE(m.gauge.value, 1000);
        }
      }
    }
  });
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([&fleet, t] {
      for (int round = 1; round <= kRounds; ++round) {
        for (int i = 0; i < kAgentsPerThread; ++i) {
          service::MemoryCurrentMonitor m;
          m.set_sysno("agent-" + std::to_string(t) + "-" + std::to_string(i));
          // Grows from 1000 in the first round to 20,000 in the last, so the final value shows
          // that the last report won.
          m.set_virtualusedmemory(1000 * round);
          fleet.Record(m, kT0);
          // Odd rounds send an alarm (1) and even rounds a restore (0), so 20 rounds give 10 of
          // each per agent, the kRounds / 2 expected at the end.
          service::AlarmInfoMonitor alarm =
              Alarm("statusCheck", round % 2, {"check"});
          // Alarm() fills in "A"; without this line all threads would share that agent, and the
          // agent count would be 201 instead of 200.
          alarm.set_sysno(m.sysno());
          fleet.Record(alarm, kT0);
        }
      }
    });
  }
  // The order matters: the scraper must run until the last reporter has finished, and it ends only
  // once `done` is set, so joining it first would hang. Both joins must come before `fleet` and
  // `done`, which the threads hold by reference, go out of scope.
  for (std::thread& r : reporters) r.join();
  done = true;
  scraper.join();

  const std::vector<MetricFamily> families = fleet.CollectAt(kT0);
  EXPECT_EQ(Value(families, "monitor_sink_agents", {}),
            kThreads * kAgentsPerThread);
  EXPECT_EQ(
      Value(families, "monitor_memory_used_bytes", {{"sys_no", "agent-3-49"}}),
      1000 * kRounds);
  EXPECT_EQ(Value(families, "monitor_alarm_reports_total",
                  {{"sys_no", "agent-2-7"},
                   {"type", "statusCheck"},
                   {"status", "alarm"}}),
            kRounds / 2);
}

TEST(FleetLimitsTest, NewAgentsBeyondTheCapAreRefusedUntilOthersGoStale) {
  // Only the agent cap is set; the other limits keep their defaults.
  FleetMetrics fleet(absl::Minutes(5), FleetLimits{.max_agents = 100});
  int accepted = 0;
  // Record() tells by its result whether it took the report. All names differ and the time is the
  // same, so host-0 to host-99 fill the cap and the other 9,900 are refused.
  for (int i = 0; i < 10'000; ++i) {
    accepted += fleet.Record(Memory("host-" + std::to_string(i)), kT0) ? 1 : 0;
  }
  EXPECT_EQ(accepted, 100);
  // An agent already tracked still reports.
  EXPECT_TRUE(fleet.Record(Memory("host-7"), kT0 + absl::Minutes(1)));
  std::vector<MetricFamily> families = fleet.CollectAt(kT0 + absl::Minutes(1));
  EXPECT_EQ(Value(families, "monitor_sink_agents", {}), 100);
  EXPECT_EQ(Value(families, "monitor_sink_refused_reports_total",
                  {{"reason", "agents_limit"}}),
            9'900);
  // host-100 is the first one refused, and it must leave no series behind.
  EXPECT_EQ(SeriesOf(families, "host-100"), 0);
  // Once the others have gone stale, a newcomer takes the room they leave.
  EXPECT_TRUE(fleet.Record(Memory("late"), kT0 + absl::Minutes(5) +
                                               absl::Seconds(1)));
  // At 5 min 1 s the agents last heard at kT0 are past the limit, while host-7, heard at 1 min, is
  // 4 min 1 s old. No collection ran between the one at 1 min and the report from "late", so
  // Record() has to make room for a newcomer itself and cannot leave that to the next scrape.
  families = fleet.CollectAt(kT0 + absl::Minutes(5) + absl::Seconds(1));
  EXPECT_EQ(Value(families, "monitor_sink_agents", {}), 2);  // host-7, late
}

TEST(FleetLimitsTest, AlarmReportsBeyondTheItemCapAreRefusedWhole) {
  // The cap of 3 is applied twice, separately: to the items and to the pairs of type and status.
  FleetMetrics fleet(absl::Minutes(5), FleetLimits{.max_alarm_items = 3});
  EXPECT_TRUE(fleet.Record(Alarm("statusCheck", 1, {"1", "2"}), kT0));
  // Two items are held, and two more would make 4, so neither is taken, although "3" alone would
  // fit. The next report proves this by adding "3" and reaching exactly 3.
  EXPECT_FALSE(fleet.Record(Alarm("statusCheck", 1, {"3", "4"}), kT0));
  EXPECT_TRUE(fleet.Record(Alarm("statusCheck", 1, {"3"}), kT0));
  // Pairs of type and status are capped the same way (statusCheck/alarm
  // is the first).
  EXPECT_TRUE(fleet.Record(Alarm("a", 1, {}), kT0));
  // statusCheck, a and b, each with status alarm, fill the three pairs, so c is refused. The
  // counters shown at 0 from the start take no room, or a and b would not have fitted.
  EXPECT_TRUE(fleet.Record(Alarm("b", 1, {}), kT0));
  EXPECT_FALSE(fleet.Record(Alarm("c", 1, {}), kT0));
  const std::vector<MetricFamily> families = fleet.CollectAt(kT0);
  EXPECT_EQ(
      Value(families, "monitor_alarm_item_alarming", Item("statusCheck", "3")),
      1);
  EXPECT_EQ(
      Value(families, "monitor_alarm_item_alarming", Item("statusCheck", "4")),
      std::nullopt);
  // One refusal for items and one for pairs, both counted under the same reason.
  EXPECT_EQ(Value(families, "monitor_sink_refused_reports_total",
                  {{"reason", "alarm_items_limit"}}),
            2);
}

TEST(FleetLimitsTest, SoundItemsUnnamedForTheStalenessTimeArePruned) {
  // One staleness time governs both agents and sound items. The agent reports at 1 min and next at
  // 6 min, a gap of exactly 5 min, so it is still tracked; a longer gap would drop the agent with
  // all its items, and the test would no longer show the pruning of a single item.
  FleetMetrics fleet(absl::Minutes(5));
  fleet.Record(Alarm("statusCheck", 1, {"down", "back"}), kT0);
  fleet.Record(Alarm("statusCheck", 0, {"back"}), kT0 + absl::Minutes(1));
  // Within the staleness time of its restore, the sound item stays.
  fleet.Record(Alarm("statusCheck", 1, {"other"}), kT0 + absl::Minutes(6));
  // "back" was restored at 1 min and is now exactly 5 min old, which is still within the limit.
  // One second later it is not.
  std::vector<MetricFamily> families = fleet.CollectAt(kT0 + absl::Minutes(6));
  EXPECT_EQ(
      Value(families, "monitor_alarm_item_alarming", Item("statusCheck", "back")),
      0);
  // After it, it goes; an item still alarming stays, though a lasting
  // failure is named again only once per re-alarm interval.
  fleet.Record(Alarm("statusCheck", 1, {"other"}),
               kT0 + absl::Minutes(6) + absl::Seconds(1));
  families = fleet.CollectAt(kT0 + absl::Minutes(6) + absl::Seconds(1));
  EXPECT_EQ(
      Value(families, "monitor_alarm_item_alarming", Item("statusCheck", "back")),
      std::nullopt);
  // "down" was last named at kT0, longer ago than "back", yet it stays because it is still at 1.
  // Pruning it would hide an ongoing failure. The alarms for "other" do not clear it either, since
  // a statusCheck alarm is not a full list.
  EXPECT_EQ(
      Value(families, "monitor_alarm_item_alarming", Item("statusCheck", "down")),
      1);
}

// Every query of the example dashboard names only metrics the sink exports.
TEST(GrafanaDashboardTest, EveryQueryNamesAMetricTheSinkExports) {
  std::ifstream file(GRAFANA_DASHBOARD_PATH);
  ASSERT_TRUE(file) << GRAFANA_DASHBOARD_PATH;
  std::stringstream text;
  text << file.rdbuf();
  // Parsing into a generic Struct needs no schema of the dashboard, so panels may be nested or
  // rearranged without changing the test.
  google::protobuf::Struct dashboard;
  ASSERT_TRUE(
      google::protobuf::util::JsonStringToMessage(text.str(), &dashboard).ok());

  std::vector<std::string> queries;
  // A std::function and not a plain lambda, because the body calls itself through the captured
  // name `walk`.
  std::function<void(const google::protobuf::Value&)> walk =
      [&](const google::protobuf::Value& v) {
        if (v.has_struct_value()) {
          for (const auto& [key, field] : v.struct_value().fields()) {
            // In Grafana's JSON, panel queries are held under "expr" and the queries of template
            // variables under "definition". Only text values are collected; anything else under
            // these keys is just walked further.
            if ((key == "expr" || key == "definition") &&
                field.has_string_value()) {
              queries.push_back(field.string_value());
            }
            walk(field);
          }
        } else if (v.has_list_value()) {
          for (const google::protobuf::Value& item : v.list_value().values()) {
            walk(item);
          }
        }
      };
  // walk() takes a Value, so the top-level Struct is wrapped in one.
  google::protobuf::Value root;
  *root.mutable_struct_value() = dashboard;
  walk(root);
  // Guards against passing with nothing checked, should the walk stop finding queries after a
  // change of the dashboard's layout.
  ASSERT_GE(queries.size(), 20u);

  std::set<std::string> exported;
  // This sink has had no reports, so the check relies on CollectAt() listing the families by name
  // even when they have no series.
  for (const MetricFamily& f : FleetMetrics(absl::Minutes(5)).CollectAt(kT0)) {
    exported.insert(f.name);
  }
  std::set<std::string> used;
  // Picks the names out of a query: rate(monitor_alarm_reports_total[5m]) gives
  // monitor_alarm_reports_total. The leading \b keeps a name such as my_monitor_x from matching
  // halfway.
  const std::regex name(R"(\bmonitor_[a-z0-9_]+)");
  for (const std::string& query : queries) {
    bool any = false;
    for (std::sregex_iterator it(query.begin(), query.end(), name), end;
         it != end; ++it) {
      any = true;
      used.insert(it->str());
      EXPECT_TRUE(exported.contains(it->str()))
          << it->str() << " in: " << query;
    }
    EXPECT_TRUE(any) << "a query naming no metric: " << query;
  }
  // The overview, the host detail, the alarms and the certificates.
  for (const char* metric :
       {"monitor_sink_agents", "monitor_cpu_busy_ratio",
        "monitor_filesystem_used_bytes", "monitor_alarm_item_alarming",
        "monitor_alarm_item_last_alarm_timestamp_seconds"}) {
    // The loop above proves that what is used exists; this proves that the main views still use
    // their metrics, so removing a panel altogether is noticed.
    EXPECT_TRUE(used.contains(metric)) << metric;
  }
}

}  // namespace
}  // namespace monitor::sink
