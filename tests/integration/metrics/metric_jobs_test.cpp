// The metric jobs end to end: the agent's server link (mutual TLS) to a real
// gRPC server on loopback, the real schedulers on fast schedules, and this
// host's readings.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "agent/jobs.h"
#include "base/time_format.h"
#include "config/config.h"
#include "config/settings.h"
#include "grpcpp/channel.h"
#include "host_facts.h"
#include "link/channel.h"
#include "link/client.h"
#include "log/capture.h"
#include "metrics/rates.h"
#include "metrics/samplers.h"
#include "platform/host.h"
#include "recording_server.h"
#include "schedule/scheduler.h"
#include "server_link_fixture.h"

namespace monitor {
namespace {

using ::monitor::link::testing::RecordingServer;
using ::monitor::link::testing::ServerLinkFixture;
using ::monitor::testing::MemTotalBytes;
using ::monitor::testing::ReadFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The server records full gRPC paths, while the tests name bare methods, so Received joins the
// two: "AddDiskCurrentMonitor" is looked up as "/service.MonitorService/AddDiskCurrentMonitor".
// Count is given the bare name.
constexpr char kMethods[] = "/service.MonitorService/";

// A sample's time stamp: local RFC 3339 to the second, close to now.
void ExpectFreshTimeStamp(const std::string& stamp) {
  absl::Time t;
  std::string error;
  // A failed assertion leaves this helper only; the calling test carries on with its next line.
  ASSERT_TRUE(absl::ParseTime(absl::RFC3339_sec, stamp, &t, &error))
      << stamp << ": " << error;
  // Parsing accepts any zone offset, so the round trip is what pins the local one: a UTC stamp on
  // a host at +02:00 would parse but come back as different text.
  EXPECT_EQ(FormatRfc3339Seconds(t), stamp);  // local zone, no fraction
  // The difference is taken without its sign, so a stamp from the future fails too. The 30 s must
  // cover the whole test, because the samples are checked only after the waiting is over.
  EXPECT_LT(absl::AbsDuration(absl::Now() - t), absl::Seconds(30)) << stamp;
}

// What the metric jobs use, as the agent holds it: the settings, the link's
// client, this host's reader and the rate tables.
struct MetricParts {
  MetricParts(Settings settings_in,
              std::unique_ptr<link::MonitorServiceClient> client_in)
      : settings(std::move(settings_in)), client(std::move(client_in)) {}

  const Settings settings;
  const std::unique_ptr<link::MonitorServiceClient> client;
  const std::unique_ptr<host::HostReader> host = host::NewSystemHostReader();
  // The tables carry state from one firing to the next. Each MetricParts has its own, so a test
  // begins with a firing that has nothing earlier to compare with.
  RateTables rates;
  // Must stay the last member: members are initialised in the order they are declared, and this
  // initialiser reads the settings, the reader, the tables and the client.
  const MetricContext context{settings, *host, rates, client.get(),
                              SystemClock()};
};

// The agent's set-up of its jobs with only the metric context: the settings
// configure no check, so only the metric jobs are in use.
void SetUpMetricJobs(const MetricContext& context, JobScheduler& jobs) {
  // The jobs get the address of the context, so the context has to outlive them. The tests declare
  // the parts before the scheduler, which is therefore destroyed first.
  SetUpJobs(Jobs(context.settings, true, JobContexts{.metrics = &context}),
            jobs);
}

// Tests of the schedules take their parts from OpenLink and hand them to SetUpMetricJobs. The
// others take them from WithDeadline and call the push functions directly, which makes the number
// and order of firings exact. Both kinds then read what reached server_.
class MetricJobsEndToEndTest : public ServerLinkFixture {
 protected:
  MetricJobsEndToEndTest() : ServerLinkFixture("metric jobs test CA") {}

  Config AgentConfig(const MonitorTaskConfig& task) const {
    Config config;
    config.Monitor.Push.Type = "server";
    config.Monitor.Push.ServerAddr = server_->address();
    config.Monitor.Push.Enabled = true;
    config.Monitor.OsCheckEnabled = true;
    config.Monitor.SysNo = "SYS-IT";
    config.Monitor.Task = task;
    return config;
  }

  // Start-up's part: the settings, then the link.
  std::unique_ptr<MetricParts> OpenLink(const Config& config) {
    const Settings settings = ResolveSettings(config, base_.path());
    log::LogCapture capture;
    auto parts =
        std::make_unique<MetricParts>(settings, link::OpenServerLink(settings));
    // The ASSERT macros need a function returning void, so a null client is only reported here and
    // the caller still gets the parts.
    EXPECT_NE(parts->client, nullptr);
    // Opening the link must not log anything. The capture ends with this function, so a test can
    // start one of its own afterwards.
    EXPECT_EQ(capture.text(), "");
    return parts;
  }

  // The parts with a client of a chosen call deadline on the agent's channel.
  std::unique_ptr<MetricParts> WithDeadline(const Config& config,
                                            absl::Duration deadline) {
    const Settings settings = ResolveSettings(config, base_.path());
    std::shared_ptr<grpc::Channel> channel = link::OpenServerLinkChannel(
        config.Monitor.Push.ServerAddr, settings.link_files);
    EXPECT_NE(channel, nullptr);
    return std::make_unique<MetricParts>(
        settings,
        std::make_unique<link::MonitorServiceClient>(channel, deadline));
  }

  // The requests of one method that have arrived so far.
  template <typename Message>
  std::vector<Message> Received(const std::string& method) const {
    // Keeps the order in which the server lists its requests, so index 0 is the first of this
    // method and back() the latest.
    std::vector<Message> out;
    for (const RecordingServer::Request& r : server_->Requests()) {
      if (r.method != kMethods + method) continue;
      // The name comes from the client's side of the mutual TLS, so each sample read here is also
      // checked to have come over the agent's own identity.
      EXPECT_EQ(r.peer_name, "monitor-client");
      Message m;
      // A message that does not parse fails the test but is still added, so the number returned
      // matches the number of requests.
      EXPECT_TRUE(m.ParseFromString(r.bytes)) << method;
      out.push_back(m);
    }
    return out;
  }

  // Waits up to `timeout` for `count` requests of `method`.
  bool WaitFor(const std::string& method, size_t count,
               absl::Duration timeout) const {
    const absl::Time give_up = absl::Now() + timeout;
    while (server_->Count(method) < count) {
      // Looked at only after the count fell short, so a request that came in during the last wait
      // still counts. The whole wait can overrun the timeout by about one slice of 200 ms.
      if (absl::Now() > give_up) return false;
      // Wakes for one more request of whatever method, then counts again. A request that slips in
      // between the count and this call is not waited for, but the 200 ms limit brings the loop
      // round to see it.
      server_->WaitForRequests(server_->Requests().size() + 1,
                               absl::Milliseconds(200));
    }
    return true;
  }
};

TEST_F(MetricJobsEndToEndTest, SamplesArriveAtStartAndOnTheirSchedules) {
  // System information: once at set-up, then at one second of every minute,
  // chosen 8 to 9 seconds ahead so that the start-up sample stands alone first.
  const absl::Time firing =
      absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()) + 9);
  // For example, at 12:00:55.4 the fraction is dropped and 9 s are added, giving 12:01:04, which
  // is 8.6 s ahead. The second is 4 and the expression becomes "4 * * * * *".
  const int firing_second =
      absl::ToCivilSecond(firing, absl::LocalTimeZone()).second();
  MonitorTaskConfig task;
  task.OsCron = std::to_string(firing_second) + " * * * * *";
  task.MemoryCron = "*/1 * * * * *";
  task.BasicCron = "* * * * * *";
  task.NetworkCron = "* * * * * *";
  task.DiskCron = "*/2 * * * * *";
  const std::unique_ptr<MetricParts> parts = OpenLink(AgentConfig(task));
  ScheduledJobs jobs(SystemClock());

  SetUpMetricJobs(parts->context, jobs);

  ASSERT_TRUE(WaitFor("AddSystemInfoMonitor", 1, absl::Seconds(5)));
  ASSERT_TRUE(WaitFor("AddBasisCurrentMonitor", 2, absl::Seconds(6)));
  ASSERT_TRUE(WaitFor("AddMemoryCurrentMonitor", 2, absl::Seconds(6)));
  // Until its firing, only the start-up sample of system information.
  absl::SleepFor(firing - absl::Now() - absl::Milliseconds(700));
  // Counted about 700 ms before the firing. The waits above have to be over by then, since a sleep
  // of negative length returns at once.
  EXPECT_EQ(server_->Count("AddSystemInfoMonitor"), 1u);
  ASSERT_TRUE(WaitFor("AddSystemInfoMonitor", 2, absl::Seconds(5)));

  struct utsname names;
  ASSERT_EQ(::uname(&names), 0);
  // Covers both the sample sent at set-up and the scheduled one, which must carry the same facts.
  for (const service::SystemInfoMonitor& m :
       Received<service::SystemInfoMonitor>("AddSystemInfoMonitor")) {
    EXPECT_EQ(m.sysno(), "SYS-IT");
    EXPECT_EQ(m.os(), "linux");
    EXPECT_EQ(m.hostname(), names.nodename);
    EXPECT_EQ(m.kernelversion(), names.release);
    EXPECT_FALSE(m.platform().empty());
    EXPECT_EQ(m.cpulogicalcnt(), ::sysconf(_SC_NPROCESSORS_ONLN));
    // Zero physical processors is accepted; the upper bound is the logical count.
    EXPECT_GE(m.cpuphysicalcnt(), 0);
    EXPECT_LE(m.cpuphysicalcnt(), m.cpulogicalcnt());
    ExpectFreshTimeStamp(m.time());
  }
  for (const service::BasisCurrentMonitor& m :
       Received<service::BasisCurrentMonitor>("AddBasisCurrentMonitor")) {
    EXPECT_EQ(m.sysno(), "SYS-IT");
    EXPECT_GE(m.cputotalpercent(), 0.0);
    EXPECT_LE(m.cputotalpercent(), 100.0);
    // Rounded to 4 places.
    EXPECT_DOUBLE_EQ(m.cputotalpercent() * 1e4,
                     std::round(m.cputotalpercent() * 1e4));
    EXPECT_GE(m.connections(), 2u);  // this very link, both ends
    EXPECT_GE(m.loadavg1(), 0.0);
    EXPECT_GE(m.loadavg5(), 0.0);
    EXPECT_GE(m.loadavg15(), 0.0);
    ExpectFreshTimeStamp(m.time());
  }
  for (const service::MemoryCurrentMonitor& m :
       Received<service::MemoryCurrentMonitor>("AddMemoryCurrentMonitor")) {
    EXPECT_EQ(m.sysno(), "SYS-IT");
    EXPECT_EQ(m.virtualtotalmemory(), MemTotalBytes());
    EXPECT_GT(m.virtualfreememory(), 0u);
    // The two parts must add up exactly, so nothing may be left out of both, such as memory used
    // for caches.
    EXPECT_EQ(m.virtualfreememory() + m.virtualusedmemory(),
              m.virtualtotalmemory());
    // Also holds on a host without swap, where all three are zero.
    EXPECT_EQ(m.swapfreememory() + m.swapusedmemory(), m.swaptotalmemory());
    ExpectFreshTimeStamp(m.time());
  }
  // The first firing of the disk and network jobs only notes the time; the
  // second sends sizes and an empty interface list; rates come later.
  std::vector<service::NetworkCurrentMonitor> nets =
      Received<service::NetworkCurrentMonitor>("AddNetworkCurrentMonitor");
  // Needs no wait of its own: the job has fired every second for about 8 s by now, and only its
  // first firing sends nothing.
  ASSERT_GE(nets.size(), 2u);
  EXPECT_THAT(nets[0].networklist(), IsEmpty());
  EXPECT_FALSE(nets.back().networklist().empty());  // loopback at least
  for (const service::NetworkCurrentMonitor& m : nets) {
    EXPECT_EQ(m.sysno(), "SYS-IT");
    ExpectFreshTimeStamp(m.time());
  }
  std::vector<service::DiskCurrentMonitor> disks =
      Received<service::DiskCurrentMonitor>("AddDiskCurrentMonitor");
  ASSERT_GE(disks.size(), 1u);
  for (const service::MonitorCurrentDiskInfo& e : disks[0].disklist()) {
    // Rates are not negative, so a sum of zero means that each of the four is zero.
    EXPECT_EQ(e.readbytes() + e.writebytes() + e.readcount() + e.writecount(),
              0.0)
        << e.mountpoint();
  }
  for (const service::DiskCurrentMonitor& m : disks) {
    EXPECT_EQ(m.sysno(), "SYS-IT");
    ExpectFreshTimeStamp(m.time());
  }
}

TEST_F(MetricJobsEndToEndTest, ARejectedExpressionSilencesOnlyItsJob) {
  MonitorTaskConfig task;
  // Midnight on 1 January, so the single system information sample expected below can only be the
  // one from set-up.
  task.OsCron = "0 0 0 1 1 *";  // not within this test
  task.MemoryCron = "* * * * * *";
  task.BasicCron = "every now and then";
  task.DiskCron = "   ";
  const std::unique_ptr<MetricParts> parts = OpenLink(AgentConfig(task));
  ScheduledJobs jobs(SystemClock());

  log::LogCapture capture;
  SetUpMetricJobs(parts->context, jobs);
  // Three samples of a job that fires every second also give the rejected one time to fire, which
  // makes its count of zero below mean something.
  ASSERT_TRUE(WaitFor("AddMemoryCurrentMonitor", 3, absl::Seconds(8)));
  // The rejected expressions leave no line in the log, and neither do the samples that were sent.
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(server_->Count("AddBasisCurrentMonitor"), 0u);
  EXPECT_EQ(server_->Count("AddSystemInfoMonitor"), 1u);  // the one at set-up
}

std::vector<std::string> LogLines(const std::string& out) {
  return absl::StrSplit(out, '\n', absl::SkipEmpty());
}

TEST_F(MetricJobsEndToEndTest,
       ASilentServerCostsOneErrorLineAndTheSamplerEnds) {
  const std::unique_ptr<MetricParts> parts =
      WithDeadline(AgentConfig({}), absl::Milliseconds(500));
  // The call gets no answer, so only its own deadline of 500 ms can end it.
  server_->SetSilent(true);

  log::LogCapture capture;
  pushBasic(parts->context);  // returns: the call gives up at its deadline
  std::vector<std::string> lines = LogLines(capture.text());
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> fields = absl::StrSplit(lines[0], '\t');
  // A log line is four fields separated by tabs. The level is at index 1 and the message at index
  // 3; the other two are not compared.
  ASSERT_EQ(fields.size(), 4u) << lines[0];
  EXPECT_EQ(fields[1], "ERROR");
  EXPECT_EQ(fields[3],
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
}

TEST_F(MetricJobsEndToEndTest, RepliesWithAnErrorCodeAreNotLogged) {
  const std::unique_ptr<MetricParts> parts =
      WithDeadline(AgentConfig({}), absl::Seconds(10));
  service::ResultResponse refused;
  // The error code travels inside a reply whose gRPC call succeeds, unlike the deadline in the
  // test above, which fails the call itself.
  refused.set_code(500);
  refused.set_msg("refused");
  server_->SetReply(refused.SerializeAsString());

  log::LogCapture capture;
  // Each push returns only when its call is over, so the requests need no waiting and arrive in
  // the order of these lines.
  pushMemory(parts->context);
  pushSystemInfo(parts->context);
  pushBasic(parts->context);
  EXPECT_EQ(capture.text(), "");
  std::vector<std::string> methods;
  for (const RecordingServer::Request& r : server_->Requests()) {
    methods.push_back(r.method);
  }
  EXPECT_THAT(methods,
              ElementsAre("/service.MonitorService/AddMemoryCurrentMonitor",
                          "/service.MonitorService/AddSystemInfoMonitor",
                          "/service.MonitorService/AddBasisCurrentMonitor"));
  EXPECT_THAT(
      Received<service::MemoryCurrentMonitor>("AddMemoryCurrentMonitor")[0]
          .sysno(),
      "SYS-IT");
}

TEST_F(MetricJobsEndToEndTest, AnEmptySystemNumberIsLeftOffTheWire) {
  Config config = AgentConfig({});
  config.Monitor.SysNo = "";
  const std::unique_ptr<MetricParts> parts =
      WithDeadline(config, absl::Seconds(10));
  pushMemory(parts->context);
  ASSERT_EQ(server_->Requests().size(), 1u);
  service::MemoryCurrentMonitor m;
  ASSERT_TRUE(m.ParseFromString(server_->Requests()[0].bytes));
  // Cannot tell an absent field from one sent empty, since both parse to the empty string. The raw
  // byte below decides: field 1 with a length-delimited value has the tag 1 * 8 + 2 = 10, or 0x0a.
  EXPECT_EQ(m.sysno(), "");
  // Field 1 (sysNo, tag 0x0a) is absent: the message starts with field 2.
  EXPECT_NE(server_->Requests()[0].bytes.substr(0, 1), "\x0a");
}

// The mount points of this host, read straight from /proc/self/mountinfo
// (the fifth field of each line, octal escapes undone).
std::set<std::string> MountPointsOfThisHost() {
  std::set<std::string> out;
  // StrSplit takes over the temporary string that ReadFile returns, so the views stay valid for
  // the whole loop.
  for (absl::string_view line : absl::StrSplit(ReadFile("/proc/self/mountinfo"),
                                               '\n', absl::SkipEmpty())) {
    std::vector<std::string> fields = absl::StrSplit(line, ' ');
    if (fields.size() < 5) continue;
    std::string mountpoint;
    const std::string& f = fields[4];
    for (size_t i = 0; i < f.size(); ++i) {
      // An escape is a backslash and three octal digits: in "/mnt/a\040b" the digits 040 are 32, a
      // space, which gives "/mnt/a b". The bound makes sure that three characters follow.
      if (f[i] == '\\' && i + 3 < f.size()) {
        mountpoint +=
            static_cast<char>(std::stoi(f.substr(i + 1, 3), nullptr, 8));
        // Skips the digits; the loop's own step then passes the backslash.
        i += 3;
      } else {
        mountpoint += f[i];
      }
    }
    out.insert(mountpoint);
  }
  return out;
}

// True when `x` has at most 4 decimal places.
// Within a few units in the last place: a loopback rate of ~1e9 bytes/s scaled
// by 1e4 is beyond the precision where 1e-3 can be told apart.
bool RoundedTo4Places(double x) {
  // 1.2345 scales to 12345 and passes, while 1.23456 scales to 12345.6 and misses a whole number
  // by 0.4. The relative tolerance takes over above a scaled 1e12, a rate of 1e8; at 1e9 it is
  // 0.01.
  const double scaled = x * 1e4;
  return std::abs(scaled - std::round(scaled)) <
         std::max(1e-3, std::abs(scaled) * 1e-15);
}

TEST_F(MetricJobsEndToEndTest,
       DiskEntriesAreThisHostsDisksWithRatesFromTheThird) {
  const std::unique_ptr<MetricParts> parts =
      WithDeadline(AgentConfig({}), absl::Seconds(10));

  pushDisk(parts->context);  // notes the time only
  EXPECT_EQ(server_->Count("AddDiskCurrentMonitor"), 0u);
  pushDisk(parts->context);
  std::vector<service::DiskCurrentMonitor> sent =
      Received<service::DiskCurrentMonitor>("AddDiskCurrentMonitor");
  ASSERT_EQ(sent.size(), 1u);
  // A copy, because `sent` is assigned again after the third firing while this report is still
  // needed for comparison.
  const service::DiskCurrentMonitor second = sent[0];
  EXPECT_EQ(second.sysno(), "SYS-IT");
  ExpectFreshTimeStamp(second.time());
  ASSERT_GT(second.disklist_size(), 0);
  const std::set<std::string> mount_points = MountPointsOfThisHost();
  std::set<std::string> listed;
  for (const service::MonitorCurrentDiskInfo& e : second.disklist()) {
    SCOPED_TRACE(e.mountpoint());
    EXPECT_TRUE(mount_points.count(e.mountpoint()));
    EXPECT_TRUE(listed.insert(e.mountpoint()).second);  // once each
    struct statvfs fs;
    ASSERT_EQ(::statvfs(e.mountpoint().c_str(), &fs), 0);
    // Widened before the multiplication so that the product is computed in 64 bits.
    EXPECT_EQ(e.total(), static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
    EXPECT_LE(e.used(), e.total());
    EXPECT_EQ(e.readbytes() + e.writebytes() + e.readcount() + e.writecount(),
              0.0);
    EXPECT_EQ(e.readtime() + e.writetime(), 0u);
  }

  // Writes that reach the disk holding the test's directory.
  struct stat here;
  ASSERT_EQ(::stat(base_.path().c_str(), &here), 0);
  std::string written_to;  // the listed disk of that directory, if any
  for (const std::string& mountpoint : listed) {
    struct stat st;
    // The device number ties the directory to a listed disk. If several mount points share the
    // device, the last in sorted order is kept; if none matches, the name stays empty and the
    // check of write rates further down does not apply.
    if (::stat(mountpoint.c_str(), &st) == 0 && st.st_dev == here.st_dev) {
      written_to = mountpoint;
    }
  }
  {
    const std::string path = base_.Sub("written");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(::write(fd, block.data(), block.size()),
                static_cast<ssize_t>(block.size()));
    }
    // Without this the 4 MiB could still sit in the page cache at the third firing, and the disk's
    // write counters need not have moved.
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }

  pushDisk(parts->context);
  sent = Received<service::DiskCurrentMonitor>("AddDiskCurrentMonitor");
  ASSERT_EQ(sent.size(), 2u);
  const service::DiskCurrentMonitor& third = sent[1];
  // The entries are compared by index below, so both reports must list the same disks in the same
  // order.
  ASSERT_EQ(third.disklist_size(), second.disklist_size());
  absl::StatusOr<std::map<std::string, host::DiskIoCounters>> counters =
      parts->host->DiskIo();
  ASSERT_TRUE(counters.ok()) << counters.status();
  for (int i = 0; i < third.disklist_size(); ++i) {
    const service::MonitorCurrentDiskInfo& e = third.disklist(i);
    SCOPED_TRACE(e.mountpoint());
    EXPECT_EQ(e.mountpoint(), second.disklist(i).mountpoint());
    for (double rate :
         {e.readbytes(), e.writebytes(), e.readcount(), e.writecount()}) {
      EXPECT_GE(rate, 0.0);
      EXPECT_TRUE(RoundedTo4Places(rate)) << rate;
    }
    // A rise is expected only where the reader has counters for that disk; without them there is
    // nothing to compute a rate from.
    if (e.mountpoint() == written_to && counters->count(written_to)) {
      EXPECT_GT(e.writebytes(), 0.0);
      EXPECT_GT(e.writecount(), 0.0);
    }
  }
}

// Moves `bytes` over a TCP connection on 127.0.0.1; false on failure.
bool LoopbackTraffic(size_t bytes) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at 0, so the system picks a free one, and getsockname writes it back into
  // `addr` for the connect below. After a failed step the later ones are skipped and their
  // descriptors stay at -1.
  bool ok =
      listener >= 0 &&
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  int client = ok ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
  ok = ok && client >= 0 &&
       ::connect(client, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  // One thread can connect first and accept afterwards, because the kernel completes the
  // connection in the listener's backlog.
  int server = ok ? ::accept(listener, nullptr, nullptr) : -1;
  ok = ok && server >= 0;
  if (ok) {
    // Sending needs a thread of its own: with nobody reading, the socket buffers would fill up and
    // send would block for good. When the writer stops, early or not, it shuts down its side,
    // which ends the receive loop below.
    std::thread writer([client, bytes] {
      const std::string chunk(64 * 1024, 'x');
      for (size_t sent = 0; sent < bytes;) {
        ssize_t n = ::send(client, chunk.data(),
                           std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
    });
    char buffer[64 * 1024];
    size_t received = 0;
    for (ssize_t n; (n = ::recv(server, buffer, sizeof buffer, 0)) > 0;) {
      received += static_cast<size_t>(n);
    }
    writer.join();
    // A send that broke off early shows up here as a short count.
    ok = received == bytes;
  }
  // Closed only after the join, since the writer uses `client` until it ends.
  for (int fd : {server, client, listener}) {
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

TEST_F(MetricJobsEndToEndTest, ALoopbackRateTracksTrafficMadeBetweenFirings) {
  const std::unique_ptr<MetricParts> parts =
      WithDeadline(AgentConfig({}), absl::Seconds(10));

  pushNetwork(parts->context);  // notes the time only
  EXPECT_EQ(server_->Count("AddNetworkCurrentMonitor"), 0u);
  // Taken before the second firing, and the end is read after the third, so the window is at least
  // as long as the interval the sampler divides by.
  const auto start = std::chrono::steady_clock::now();
  pushNetwork(parts->context);
  constexpr size_t kBytes = 16 << 20;
  ASSERT_TRUE(LoopbackTraffic(kBytes));
  pushNetwork(parts->context);
  const double window =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();

  std::vector<service::NetworkCurrentMonitor> sent =
      Received<service::NetworkCurrentMonitor>("AddNetworkCurrentMonitor");
  // Three firings give two reports, as the first sends none. The second report sets the counters
  // that the third is measured against.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0].networklist(), IsEmpty());
  EXPECT_EQ(sent[1].sysno(), "SYS-IT");
  ExpectFreshTimeStamp(sent[1].time());
  // Points into sent[1], so `sent` must not be changed while it is in use.
  const service::MonitorCurrentNetworkInfo* lo = nullptr;
  for (const service::MonitorCurrentNetworkInfo& e : sent[1].networklist()) {
    SCOPED_TRACE(e.name());
    if (e.name() == "lo") lo = &e;
    for (double rate : {e.netbytesrecv(), e.netbytessent(), e.netpacketsrecv(),
                        e.netpacketssent()}) {
      EXPECT_GE(rate, 0.0);
      EXPECT_TRUE(RoundedTo4Places(rate)) << rate;
    }
  }
  ASSERT_NE(lo, nullptr);
  // The counters moved by at least the test's bytes, within at most the
  // time between the two firings' start and end.
  EXPECT_GE(lo->netbytesrecv(), kBytes / window - 1);
  // The same bound applies, since what is sent over loopback is also received there.
  EXPECT_GE(lo->netbytessent(), kBytes / window - 1);
  EXPECT_GT(lo->netpacketsrecv(), 0.0);
  EXPECT_GT(lo->netpacketssent(), 0.0);
}

}  // namespace
}  // namespace monitor
