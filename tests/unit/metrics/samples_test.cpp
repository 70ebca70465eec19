// Filling the basic, memory and system-information messages from a fake
// reader.
#include "metrics/samples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_host_reader.h"

namespace monitor {
namespace {

using ::monitor::testing::FakeHostReader;
using ::monitor::testing::StampClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A name that fails to load is reported through EXPECT, since ASSERT returns void and cannot be
// used in a function with a result. The caller then carries on with UTC, which is what absl leaves
// in the zone on failure.
absl::TimeZone Zone(const char* name) {
  absl::TimeZone zone;
  EXPECT_TRUE(absl::LoadTimeZone(name, &zone)) << name;
  return zone;
}

// 2024-07-28 01:30:00.750 UTC; the clock notes when the stamp is taken.
SampleContext ContextFor(StampClock& clock, std::string sys_no,
                         absl::TimeZone zone) {
  SampleContext context(clock);
  context.sys_no = std::move(sys_no);
  context.zone = zone;
  return context;
}

// The inputs are picked so that each treatment shows. CPU 37.123456 becomes 37.1235 at four
// places, while the loads must come back exact: 1.000049 would turn into 1.0 if it were rounded
// the same way.
TEST(SampleBasicTest, RoundsCpuNarrowsSocketsAndKeepsLoads) {
  FakeHostReader reader;
  StampClock clock(reader);
  reader.cpu = 37.123456;
  // One more than 32 bits can hold, plus 20011: the low 32 bits are 20011, which is what the
  // message must carry.
  reader.sockets = (uint64_t{1} << 32) + 20011;
  reader.load = host::LoadAverages{0.123456, 1.000049, 12.5};
  absl::StatusOr<service::BasisCurrentMonitor> m =
      SampleBasic(reader, ContextFor(clock, "SYS-01", Zone("UTC")));
  // ASSERT, because reading through a StatusOr that holds an error ends the program instead of
  // failing the test.
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->cputotalpercent(), 37.1235);
  EXPECT_EQ(m->connections(), 20011u);
  EXPECT_EQ(m->loadavg1(), 0.123456);
  EXPECT_EQ(m->loadavg5(), 1.000049);
  EXPECT_EQ(m->loadavg15(), 12.5);
  // ElementsAre fixes both the order and the number of calls. The stamp comes last, so it marks
  // the end of the readings, and a repeated reading would fail here as well.
  EXPECT_THAT(reader.calls, ElementsAre("cpu", "sockets", "load", "time"));
}

TEST(SampleMemoryTest, BytesAsRead) {
  FakeHostReader reader;
  StampClock clock(reader);
  // The memory figures all differ, so swapped fields would show, and the total and free figures
  // exceed 32 bits, so narrowing would too. Free and used swap lie just 4096 bytes apart, which
  // rounding to megabytes would hide.
  reader.memory = host::MemoryStats{25275895808, 24921411584, 354484224};
  reader.swap = host::SwapStats{2147479552, 1073737728, 1073741824};
  absl::StatusOr<service::MemoryCurrentMonitor> m =
      SampleMemory(reader, ContextFor(clock, "SYS-01", Zone("UTC")));
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->virtualtotalmemory(), 25275895808u);
  EXPECT_EQ(m->virtualfreememory(), 24921411584u);
  EXPECT_EQ(m->virtualusedmemory(), 354484224u);
  EXPECT_EQ(m->swaptotalmemory(), 2147479552u);
  EXPECT_EQ(m->swapfreememory(), 1073737728u);
  EXPECT_EQ(m->swapusedmemory(), 1073741824u);
  EXPECT_THAT(reader.calls, ElementsAre("memory", "swap", "time"));
}

TEST(SampleSystemInfoTest, DescriptionAndCounts) {
  FakeHostReader reader;
  StampClock clock(reader);
  // The values are positional, and no two are alike, so a field copied into the wrong place fails
  // one of the checks below.
  reader.info = host::HostInfo{"web-01", "linux", "ubuntu",
                               "debian", "22.04", "6.1.0-18-amd64"};
  reader.physical = 8;
  reader.logical = 16;
  absl::StatusOr<service::SystemInfoMonitor> m =
      SampleSystemInfo(reader, ContextFor(clock, "SYS-01", Zone("UTC")));
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->hostname(), "web-01");
  EXPECT_EQ(m->os(), "linux");
  EXPECT_EQ(m->platform(), "ubuntu");
  EXPECT_EQ(m->platformfamily(), "debian");
  EXPECT_EQ(m->platformversion(), "22.04");
  EXPECT_EQ(m->kernelversion(), "6.1.0-18-amd64");
  EXPECT_EQ(m->cpuphysicalcnt(), 8);
  EXPECT_EQ(m->cpulogicalcnt(), 16);
  EXPECT_THAT(reader.calls, ElementsAre("info", "physical", "logical", "time"));
}

TEST(SampleSystemInfoTest, CountsThatCannotBeReadAreZero) {
  FakeHostReader reader;
  StampClock clock(reader);
  // Assigning a status in place of a number makes that reading fail. Unlike a failed host
  // description, a failed count leaves the sample valid, so a count of 0 stands for unknown.
  reader.physical = absl::NotFoundError("no core id in /proc/cpuinfo");
  reader.logical = absl::NotFoundError("open /proc/cpuinfo: gone");
  absl::StatusOr<service::SystemInfoMonitor> m =
      SampleSystemInfo(reader, ContextFor(clock, "", Zone("UTC")));
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->cpuphysicalcnt(), 0);
  EXPECT_EQ(m->cpulogicalcnt(), 0);
}

TEST(SamplesTest, EveryMessageCarriesSysNoAndTimeStamp) {
  struct Case {
    const char* sys_no;
    const char* zone;
    // All rows share the instant 01:30:00.750 UTC. The fraction is cut, not rounded up to :01. UTC
    // is written as Z, other zones as an offset: New York in July is four hours behind, which
    // moves the date back to the 27th.
    const char* want_time;
  } cases[] = {
      {"", "UTC", "2024-07-28T01:30:00Z"},
      {"SYS-01", "UTC", "2024-07-28T01:30:00Z"},
      {"", "Asia/Shanghai", "2024-07-28T09:30:00+08:00"},
      {"系统-7", "America/New_York", "2024-07-27T21:30:00-04:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sys_no) + " " + c.zone);
    FakeHostReader reader;
    StampClock clock(reader);
    // One context serves all three samplers, so none of them may change it in a way that the next
    // would notice.
    SampleContext context = ContextFor(clock, c.sys_no, Zone(c.zone));
    absl::StatusOr<service::BasisCurrentMonitor> basic =
        SampleBasic(reader, context);
    absl::StatusOr<service::MemoryCurrentMonitor> memory =
        SampleMemory(reader, context);
    absl::StatusOr<service::SystemInfoMonitor> info =
        SampleSystemInfo(reader, context);
    ASSERT_TRUE(basic.ok() && memory.ok() && info.ok());
    EXPECT_EQ(basic->sysno(), c.sys_no);
    EXPECT_EQ(memory->sysno(), c.sys_no);
    EXPECT_EQ(info->sysno(), c.sys_no);
    EXPECT_EQ(basic->time(), c.want_time);
    EXPECT_EQ(memory->time(), c.want_time);
    EXPECT_EQ(info->time(), c.want_time);
  }
}

TEST(SamplesTest, AReadingWithoutARecordNamesWhatFailed) {
  const absl::Status cause = absl::NotFoundError("open /proc/x: gone");
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers; the cause has to
    // come in as an argument.
    void (*fail)(FakeHostReader&, const absl::Status&);
    const char* want;
  } cases[] = {
      {"cpu", [](FakeHostReader& r, const absl::Status& s) { r.cpu = s; },
       "skipped basic sample: reading CPU use failed: open /proc/x: gone"},
      {"memory", [](FakeHostReader& r, const absl::Status& s) { r.memory = s; },
       "skipped memory sample: reading memory failed: "},
      {"swap", [](FakeHostReader& r, const absl::Status& s) { r.swap = s; },
       "skipped memory sample: reading swap failed: "},
      {"info", [](FakeHostReader& r, const absl::Status& s) { r.info = s; },
       "skipped system information sample: reading host information "
       "failed: "},
  };
  for (const Case& c : cases) {
    FakeHostReader reader;
    StampClock clock(reader);
    c.fail(reader, cause);
    SampleContext context = ContextFor(clock, "SYS-01", Zone("UTC"));
    absl::Status status;
    // The expected text also selects the sampler: "basic" first, then "memory", which covers the
    // swap row through "skipped memory sample". A row with neither word goes to SampleSystemInfo,
    // so a new row's wording matters.
    if (std::string_view(c.want).find("basic") != std::string_view::npos) {
      status = SampleBasic(reader, context).status();
    } else if (std::string_view(c.want).find("memory") !=
               std::string_view::npos) {
      status = SampleMemory(reader, context).status();
    } else {
      status = SampleSystemInfo(reader, context).status();
    }
    EXPECT_FALSE(status.ok()) << c.name;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.want)) << c.name;
    // Most rows stop at "failed: ", so this second check is what proves that the reader's own
    // message is kept.
    EXPECT_THAT(std::string(status.message()),
                HasSubstr(std::string(cause.message())))
        << c.name;
  }
}

// A socket count or loads that cannot be read do not cost the report: the
// other figures go out, the missing ones as 0.
TEST(SampleBasicTest, ASocketCountOrLoadsThatFailAreSentAsZero) {
  const absl::Status cause = absl::UnavailableError("no counter");
  struct Case {
    const char* name;
    void (*fail)(FakeHostReader&, const absl::Status&);
    uint32_t want_connections;
    // A load of 0.5 in the sockets row shows that one failed reading does not blank the other.
    double want_load1;
  } cases[] = {
      {"sockets", [](FakeHostReader& r, const absl::Status& s) { r.sockets = s; },
       0, 0.5},
      {"load", [](FakeHostReader& r, const absl::Status& s) { r.load = s; },
       42, 0},
      {"both",
       [](FakeHostReader& r, const absl::Status& s) {
         r.sockets = s;
         r.load = s;
       },
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostReader reader;
    reader.cpu = 37.123456;
    reader.sockets = uint64_t{42};
    reader.load = host::LoadAverages{0.5, 0.25, 0.125};
    // This must follow the good values above, which would otherwise overwrite the failure.
    c.fail(reader, cause);
    StampClock clock(reader);
    absl::StatusOr<service::BasisCurrentMonitor> basic =
        SampleBasic(reader, ContextFor(clock, "SYS-01", Zone("UTC")));
    ASSERT_TRUE(basic.ok()) << basic.status();
    EXPECT_EQ(basic->cputotalpercent(), 37.1235);
    EXPECT_EQ(basic->connections(), c.want_connections);
    EXPECT_EQ(basic->loadavg1(), c.want_load1);
    EXPECT_EQ(basic->time(), "2024-07-28T01:30:00Z");
  }
}

}  // namespace
}  // namespace monitor
