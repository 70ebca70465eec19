// The client over a real mutual-TLS channel to a real server on loopback,
// with certificates made by the test.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "api/service.pb.h"
#include "grpcpp/channel.h"
#include "link/channel.h"
#include "link/client.h"
#include "link/credentials.h"
#include "link/process.h"
#include "link/tls_material.h"
#include "recording_server.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace monitor::link {
namespace {

using ::google::protobuf::Message;
using ::google::protobuf::util::MessageDifferencer;
using ::monitor::link::testing::RecordingServer;
using ::monitor::testing::IssueClient;
using ::monitor::testing::IssuedPem;
using ::monitor::testing::IssueOptions;
using ::monitor::testing::TempDir;
using ::monitor::testing::TestCa;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// As in the agent, gRPC's timers and deferred work (among them the
// subchannel's reconnect timer) run on the quiet engine in this binary.
const bool kQuietEngine = (UseQuietEventEngine(), true);

using Call = std::function<absl::StatusOr<service::ResultResponse>(
    MonitorServiceClient&)>;

// The alarm used where a test needs some valid report. It carries multi-byte UTF-8 text and markup
// in alarmInfo, one full item and one item with just businessNo, so the field test also covers
// partly filled list entries.
service::AlarmInfoMonitor SomeAlarm() {
  service::AlarmInfoMonitor alarm;
  alarm.set_sysno("SYS-01");
  alarm.set_status(1);
  alarm.set_alarminfo("2024-07-28 09:30:00 站点[官网]访问异常<br>");
  alarm.set_type("statusCheck");
  auto* item = alarm.add_alarmlist();
  item->set_businessno("B-1");
  item->set_businessname("官网");
  item->set_uri("https://example.com/health");
  alarm.add_alarmlist()->set_businessno("B-2");
  return alarm;
}

// Where gRPC looks for its default roots; empty removes the setting.
void SetRootsFileVariable(const std::string& path) {
  constexpr char kName[] = "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH";
#ifdef _WIN32
  // On Windows an empty value removes the variable, so this one call serves both cases.
  _putenv_s(kName, path.c_str());
#else
  if (path.empty()) {
    // With setenv an empty string would leave the variable defined but empty, so removal needs its
    // own call.
    unsetenv(kName);
  } else {
    // The last argument, 1, replaces a value that is already set. The environment belongs to the
    // whole process, so a test that sets this must also undo it before the next test runs.
    setenv(kName, path.c_str(), 1);
  }
#endif
}

// GoogleTest builds a new fixture for each test, so each test has its own CA, server certificate
// and client identity. Helpers start a server that accepts client certificates from that CA and
// open clients to it; tests vary one ingredient at a time.
class ServerLinkTest : public ::testing::Test {
 protected:
  // Client certificates are checked against ca_ whatever `cert` is, so a test can swap the
  // server's certificate without changing whom the server accepts. The result can be null, so
  // callers assert on it before use. With port 0 the port isn't known in advance; callers read it
  // from the returned server.
  std::unique_ptr<RecordingServer> StartServer(const IssuedPem& cert,
                                               bool require_client_cert = true,
                                               int port = 0) {
    return RecordingServer::Start({.cert_pem = cert.cert_pem,
                                   .key_pem = cert.key_pem,
                                   .client_ca_pem = ca_.cert_pem(),
                                   .require_client_cert = require_client_cert,
                                   .port = port});
  }

  TlsIdentity ClientIdentity() {
    absl::StatusOr<TlsIdentity> identity =
        ParseTlsIdentity(client_.cert_pem, client_.key_pem);
    // ASSERT_* can't be used in a function that returns a value, so a failure is recorded here and
    // the test goes on with an empty identity.
    EXPECT_TRUE(identity.ok()) << identity.status();
    return identity.value_or(TlsIdentity{});
  }

  // Takes the CA and identity as arguments rather than from the fixture, so tests can pass an
  // unusable CA or, with nullopt, present no client certificate. Building the credentials is
  // expected to succeed even then; the failure must show up in the calls.
  std::shared_ptr<grpc::Channel> Channel(
      const std::string& address, const std::string& ca_pem,
      const std::optional<TlsIdentity>& identity) {
    absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> credentials =
        ServerLinkCredentials(ca_pem, identity);
    EXPECT_TRUE(credentials.ok()) << credentials.status();
    return OpenServerChannel(address, credentials.value_or(nullptr));
  }

  // The normal case: the right CA, the right identity and the client's default deadline. Tests
  // that need a shorter deadline construct MonitorServiceClient themselves.
  MonitorServiceClient Client(const std::string& address) {
    return MonitorServiceClient(
        Channel(address, ca_.cert_pem(), ClientIdentity()));
  }

  // Must stay declared before the two certificates, because members are initialised in declaration
  // order and both are issued by this CA.
  TestCa ca_{"monitor link test CA"};
  IssuedPem server_cert_ = ca_.Issue({});
  IssuedPem client_ = IssueClient(ca_);
};

// Checks the code and the fixed start of the message. The rest is left open, because the detail
// depends on why the connection failed.
void ExpectUnavailable(const absl::Status& status) {
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable) << status;
  EXPECT_THAT(std::string(status.message()),
              StartsWith("rpc error: code = Unavailable desc = "));
}

// The six calls run one after another, so the server's record must have the same order as the
// table. The received bytes are then parsed and compared with what was sent, field by field.
TEST_F(ServerLinkTest, EveryReportArrivesWithItsFields) {
  auto server = StartServer(server_cert_);
  ASSERT_NE(server, nullptr);
  MonitorServiceClient client = Client(server->address());

  service::SystemInfoMonitor system;
  system.set_sysno("SYS-01");
  system.set_platform("Microsoft Windows Server 2019 Datacenter");
  system.set_platformfamily("Server");
  system.set_platformversion("10.0.17763 Build 17763");
  system.set_os("windows");
  system.set_hostname("host-1");
  system.set_kernelversion("10.0.17763");
  system.set_cpuphysicalcnt(4);
  system.set_cpulogicalcnt(8);
  system.set_time("2024-07-28T09:30:00+08:00");
  service::BasisCurrentMonitor basis;
  basis.set_sysno("SYS-01");
  basis.set_cputotalpercent(12.3456);
  basis.set_connections(321);
  basis.set_loadavg1(0.5);
  basis.set_loadavg5(0.25);
  basis.set_loadavg15(0.125);
  basis.set_time("2024-07-28T09:30:00Z");
  service::MemoryCurrentMonitor memory;
  memory.set_sysno("SYS-01");
  // These are 16, 4 and 12 GiB, with free and used adding up to the total. 4 GiB is 2^32, the
  // smallest value that no longer fits in 32 bits, so all three need a 64-bit field.
  memory.set_virtualtotalmemory(17179869184ULL);
  memory.set_virtualfreememory(4294967296ULL);
  memory.set_virtualusedmemory(12884901888ULL);
  memory.set_swaptotalmemory(2147483648ULL);
  memory.set_swapfreememory(1073741824ULL);
  memory.set_swapusedmemory(1073741824ULL);
  memory.set_time("2024-07-28T09:30:00+08:00");
  service::DiskCurrentMonitor disk;
  disk.set_sysno("SYS-01");
  auto* c_drive = disk.add_disklist();
  c_drive->set_mountpoint("C:");
  // 1 TiB, half of it used. The ULL suffix is needed because shifting a 32-bit int by 40 is
  // undefined.
  c_drive->set_total(1ULL << 40);
  c_drive->set_used(1ULL << 39);
  c_drive->set_readcount(1.5);
  c_drive->set_writecount(2.5);
  c_drive->set_readbytes(4096.25);
  c_drive->set_writebytes(8192.75);
  c_drive->set_readtime(123456789);
  c_drive->set_writetime(987654321);
  // A second entry with one field set must arrive as an entry of its own, in its place after the
  // first.
  disk.add_disklist()->set_mountpoint("D:");
  disk.set_time("2024-07-28T09:30:00+08:00");
  service::NetworkCurrentMonitor network;
  network.set_sysno("SYS-01");
  auto* nic = network.add_networklist();
  nic->set_name("Ethernet");
  nic->set_netbytesrecv(1000.5);
  nic->set_netbytessent(2000.25);
  nic->set_netpacketsrecv(10.0001);
  nic->set_netpacketssent(20.0002);
  network.set_time("2024-07-28T09:30:00+08:00");
  const service::AlarmInfoMonitor alarm = SomeAlarm();

  struct Case {
    const char* path;
    Call call;
    // Message is abstract, so the table refers to the reports instead of holding them. They are
    // declared above the table and outlive it.
    const Message& sent;
  };
  // The client's methods take different message types. Wrapping each in a Call gives them one
  // signature, so a single loop can run them.
  const Case cases[] = {
      {"/service.MonitorService/AddSystemInfoMonitor",
       [&](MonitorServiceClient& c) { return c.AddSystemInfoMonitor(system); },
       system},
      {"/service.MonitorService/AddAlarmInfoMonitor",
       [&](MonitorServiceClient& c) { return c.AddAlarmInfoMonitor(alarm); },
       alarm},
      {"/service.MonitorService/AddBasisCurrentMonitor",
       [&](MonitorServiceClient& c) { return c.AddBasisCurrentMonitor(basis); },
       basis},
      {"/service.MonitorService/AddMemoryCurrentMonitor",
       [&](MonitorServiceClient& c) {
         return c.AddMemoryCurrentMonitor(memory);
       },
       memory},
      {"/service.MonitorService/AddDiskCurrentMonitor",
       [&](MonitorServiceClient& c) { return c.AddDiskCurrentMonitor(disk); },
       disk},
      {"/service.MonitorService/AddNetworkCurrentMonitor",
       [&](MonitorServiceClient& c) {
         return c.AddNetworkCurrentMonitor(network);
       },
       network},
  };
  for (const Case& c : cases) {
    absl::StatusOr<service::ResultResponse> reply = c.call(client);
    // Stops at the first failure, since a missing request would shift the later ones against the
    // table's indexes.
    ASSERT_TRUE(reply.ok()) << c.path << ": " << reply.status();
    EXPECT_EQ(reply->code(), 0);
  }
  ASSERT_TRUE(server->WaitForRequests(6, absl::Seconds(5)));
  std::vector<RecordingServer::Request> requests = server->Requests();
  // The loop below uses one index for both lists, so a surplus request would read past the end of
  // `cases`.
  ASSERT_EQ(requests.size(), 6u);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(requests[i].method, cases[i].path);
    // The name comes from the client's certificate, which shows that the client identified itself
    // in the handshake.
    EXPECT_EQ(requests[i].peer_name, "monitor-client");
    // New() makes an empty message of the same concrete type as the one sent and hands over
    // ownership, hence the unique_ptr.
    std::unique_ptr<Message> received(cases[i].sent.New());
    ASSERT_TRUE(received->ParseFromString(requests[i].bytes));
    EXPECT_TRUE(MessageDifferencer::Equals(*received, cases[i].sent))
        << received->DebugString();
  }
}

// Compares raw bytes, because a parsed message can't tell a field that was left out from one sent
// with its default value.
TEST_F(ServerLinkTest, DefaultValuesAreAbsentOnTheWire) {
  auto server = StartServer(server_cert_);
  ASSERT_NE(server, nullptr);
  MonitorServiceClient client = Client(server->address());

  service::AlarmInfoMonitor restore;  // status 0, no sysNo, no items
  restore.set_alarminfo("ok");
  restore.set_type("statusCheck");
  service::DiskCurrentMonitor disk;  // no sysNo, no disks
  disk.set_time("T");
  service::NetworkCurrentMonitor network;  // no interfaces
  network.set_sysno("S");
  network.set_time("T");
  ASSERT_TRUE(client.AddAlarmInfoMonitor(restore).ok());
  ASSERT_TRUE(client.AddDiskCurrentMonitor(disk).ok());
  ASSERT_TRUE(client.AddNetworkCurrentMonitor(network).ok());

  // Has to hold before the indexing below, which reads three entries.
  ASSERT_TRUE(server->WaitForRequests(3, absl::Seconds(5)));
  std::vector<RecordingServer::Request> requests = server->Requests();
  // alarmInfo (field 3) and type (field 4) only.
  EXPECT_EQ(requests[0].bytes, std::string("\x1a\x02ok\x22\x0bstatusCheck"));
  // time (field 3) only.
  EXPECT_EQ(requests[1].bytes, std::string("\x1a\x01T"));
  // sysNo and time only.
  EXPECT_EQ(requests[2].bytes, std::string("\x0a\x01S\x1a\x01T"));
}

TEST_F(ServerLinkTest, AnyReplyCountsAsDelivered) {
  auto server = StartServer(server_cert_);
  ASSERT_NE(server, nullptr);
  MonitorServiceClient client = Client(server->address());
  // code 5, msg "rejected", and a field 15 this side does not declare.
  server->SetReply(std::string("\x08\x05\x12\x08rejected\x78\x2a", 12));
  absl::StatusOr<service::ResultResponse> reply =
      client.AddAlarmInfoMonitor(SomeAlarm());
  // A non-zero code is the receiver's answer, not a failed call: the status stays OK and the 5 is
  // handed on in the reply for the caller to read.
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(reply->code(), 5);
  EXPECT_EQ(reply->msg(), "rejected");
}

// The first case has the expected name second in the list, the other has it in capitals. The
// common name is unrelated in both, so the match must come from the DNS names.
TEST_F(ServerLinkTest, ServerNameMatchesAnyDnsNameIgnoringCase) {
  const std::vector<std::string> names_cases[] = {
      {"monitor.example.com", "tolmir-monitor"},
      {"TOLMIR-MONITOR"},
  };
  for (const auto& names : names_cases) {
    SCOPED_TRACE(names.front());
    IssueOptions options;
    options.common_name = "somebody";
    options.dns_names = names;
    auto server = StartServer(ca_.Issue(options));
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(
        Client(server->address()).AddAlarmInfoMonitor(SomeAlarm()).ok());
  }
}

TEST_F(ServerLinkTest, AServerCertificateThatDoesNotQualifyFailsEveryCall) {
  TestCa other_ca("another CA");
  struct Case {
    const char* name;
    IssuedPem cert;
  };
  // Each certificate fails in one respect. The first has the same default options as server_cert_
  // but a different issuer; the others come from the trusted CA and lack the exact DNS name
  // tolmir-monitor.
  const Case cases[] = {
      {"issued by another CA", other_ca.Issue({})},
      {"another DNS name", ca_.Issue({.common_name = "tolmir-monitor",
                                      .dns_names = {"monitor.example.com"}})},
      {"the name only as common name",
       ca_.Issue({.common_name = "tolmir-monitor", .dns_names = {}})},
      {"a name that only starts alike",
       ca_.Issue({.dns_names = {"tolmir-monitor.example.com"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.cert);
    ASSERT_NE(server, nullptr);
    MonitorServiceClient client = Client(server->address());
    // The second call finds a channel that has already failed once and must report the same kind
    // of error.
    for (int i = 0; i < 2; ++i) {
      ExpectUnavailable(client.AddAlarmInfoMonitor(SomeAlarm()).status());
    }
    // The refusal has to come during the handshake, before a report reaches the server.
    EXPECT_TRUE(server->Requests().empty());
  }
}

TEST_F(ServerLinkTest, NoUsableCaTrustsNothingNotEvenTheDefaultRoots) {
  auto server = StartServer(server_cert_);
  ASSERT_NE(server, nullptr);
  // Were the default roots consulted, this file would make the server
  // trusted.
  TempDir dir;
  // `dir` lives until the end of the test, so the file exists for as long as the variable points
  // to it.
  SetRootsFileVariable(dir.Write("roots.pem", ca_.cert_pem()));
  // In order: nothing, text without a PEM block, a PEM block of another kind, and a certificate
  // block whose content is not a certificate.
  const std::string cases[] = {
      "",
      "no certificate here",
      client_.key_pem,
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
  };
  for (const std::string& ca_pem : cases) {
    SCOPED_TRACE(ca_pem);
    MonitorServiceClient client(
        Channel(server->address(), ca_pem, ClientIdentity()));
    ExpectUnavailable(client.AddAlarmInfoMonitor(SomeAlarm()).status());
  }
  EXPECT_TRUE(server->Requests().empty());
  // The same server with the CA configured.
  EXPECT_TRUE(Client(server->address()).AddAlarmInfoMonitor(SomeAlarm()).ok());
  SetRootsFileVariable("");
}

// The two servers differ just in whether they demand a client certificate, and both clients verify
// the server as usual.
TEST_F(ServerLinkTest, WithoutAnIdentityOnlyAServerNotAskingForOneAnswers) {
  auto strict = StartServer(server_cert_, /*require_client_cert=*/true);
  auto lenient = StartServer(server_cert_, /*require_client_cert=*/false);
  ASSERT_NE(strict, nullptr);
  ASSERT_NE(lenient, nullptr);

  MonitorServiceClient to_strict(
      Channel(strict->address(), ca_.cert_pem(), std::nullopt));
  ExpectUnavailable(to_strict.AddAlarmInfoMonitor(SomeAlarm()).status());
  EXPECT_TRUE(strict->Requests().empty());

  MonitorServiceClient to_lenient(
      Channel(lenient->address(), ca_.cert_pem(), std::nullopt));
  EXPECT_TRUE(to_lenient.AddAlarmInfoMonitor(SomeAlarm()).ok());
  ASSERT_EQ(lenient->Requests().size(), 1u);
  // A peer without a certificate is recorded with an empty name.
  EXPECT_EQ(lenient->Requests()[0].peer_name, "");
}

// The mirror of the server certificate tests: the client trusts this server, but the server finds
// a client certificate that ca_ did not issue.
TEST_F(ServerLinkTest, AClientCertificateFromAnotherCaIsRefused) {
  auto server = StartServer(server_cert_);
  ASSERT_NE(server, nullptr);
  TestCa other_ca("another CA");
  IssuedPem stranger = IssueClient(other_ca);
  MonitorServiceClient client(
      Channel(server->address(), ca_.cert_pem(),
              ParseTlsIdentity(stranger.cert_pem, stranger.key_pem).value()));
  ExpectUnavailable(client.AddAlarmInfoMonitor(SomeAlarm()).status());
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(ServerLinkTest, AServerDownAtStartIsReachedOnceItIsUp) {
  // Find a free port, then leave it closed.
  int port;
  {
    // The probe is destroyed at the end of this block, which frees its port before the client
    // first tries it.
    auto probe = StartServer(server_cert_);
    ASSERT_NE(probe, nullptr);
    port = probe->port();
  }
  // The client is created while nothing listens, so opening the channel must not depend on a
  // reachable server.
  MonitorServiceClient client = Client("127.0.0.1:" + std::to_string(port));
  for (int i = 0; i < 2; ++i) {
    ExpectUnavailable(client.AddAlarmInfoMonitor(SomeAlarm()).status());
  }

  // The same port and certificate, so the existing client can reach it without being rebuilt.
  auto server = StartServer(server_cert_, true, port);
  ASSERT_NE(server, nullptr);
  // The channel reconnects by itself, after its back-off.
  absl::Status last;
  const absl::Time give_up = absl::Now() + absl::Seconds(60);
  // Calls made during the back-off come back Unavailable, so the loop keeps asking, with a pause
  // of 200 ms, until one succeeds or 60 s have passed. An error of another kind fails the test.
  while (absl::Now() < give_up) {
    last = client.AddAlarmInfoMonitor(SomeAlarm()).status();
    if (last.ok()) break;
    ExpectUnavailable(last);
    absl::SleepFor(absl::Milliseconds(200));
  }
  EXPECT_TRUE(last.ok()) << last;
  // Just the successful call was recorded: the earlier failed ones were not kept and sent later.
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST_F(ServerLinkTest, AServerThatNeverAnswersFailsTheCallAtTheDeadline) {
  auto server = StartServer(server_cert_);
  ASSERT_NE(server, nullptr);
  // Set before the first call, so that the server receives the report but doesn't answer it.
  server->SetSilent(true);
  MonitorServiceClient client = Client(server->address());  // 10 s deadline
  const absl::Time start = absl::Now();
  absl::Status status = client.AddAlarmInfoMonitor(SomeAlarm()).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded) << status;
  EXPECT_THAT(std::string(status.message()),
              StartsWith("rpc error: code = DeadlineExceeded desc = "));
  // Not earlier than the deadline (with slack for clock granularity).
  EXPECT_GE(absl::Now() - start, kCallDeadline - absl::Milliseconds(100));
  // The report arrived once, so the client did not send it again while waiting.
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST_F(ServerLinkTest, APeerThatNeverCompletesTheHandshakeFailsAtTheDeadline) {
#ifdef _WIN32
  GTEST_SKIP() << "uses POSIX sockets";
#else
  // Accepts connections (the kernel does) and never says a word.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port is 0 and bind() lets the kernel choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // From here the kernel completes TCP connections by itself, up to the backlog, though accept()
  // is never called.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  // Reads back the port the kernel chose. It is in network byte order, hence ntohs below.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string target =
      "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // TCP connects but the TLS handshake gets no answer, so the channel neither becomes ready nor
  // fails within the one-second deadline. That is why the expected code is DeadlineExceeded and
  // not Unavailable.
  MonitorServiceClient client(Channel(target, ca_.cert_pem(), ClientIdentity()),
                              absl::Seconds(1));
  absl::Status status = client.AddAlarmInfoMonitor(SomeAlarm()).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded) << status;
  // The listener must stay open until the call has ended; a closed port would refuse the
  // connection, which is a different failure.
  close(listener);
#endif
}

// The calls hold the client's queue and reconnect driver until they end, so
// the destructor must wait for them rather than pull those from under them.
TEST_F(ServerLinkTest, DestroyingTheClientWaitsForTheCallsInFlight) {
  auto server = StartServer(server_cert_);
  ASSERT_NE(server, nullptr);
  server->SetSilent(true);
  constexpr absl::Duration kDeadline = absl::Seconds(2);
  auto client = std::make_unique<MonitorServiceClient>(
      Channel(server->address(), ca_.cert_pem(), ClientIdentity()), kDeadline);
  // The threads use this copy of the pointer because reset() below changes `client` itself while
  // they are still running.
  MonitorServiceClient* raw = client.get();
  constexpr int kCalls = 4;
  // Given its full size up front, so that each thread writes its own element without a lock and
  // the vector never reallocates.
  std::vector<absl::Status> results(kCalls);
  std::vector<std::thread> threads;
  const absl::Time start = absl::Now();
  for (int i = 0; i < kCalls; ++i) {
    // `i` is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&results, raw, i] {
      results[i] = raw->AddBasisCurrentMonitor({}).status();
    });
  }
  // All four calls must have reached the server before the client is destroyed; a thread that was
  // late would otherwise call into a client that no longer exists.
  ASSERT_TRUE(server->WaitForRequests(kCalls, absl::Seconds(5)));
  client.reset();
  // Not before the calls' deadline (with slack for clock granularity).
  EXPECT_GE(absl::Now() - start, kDeadline - absl::Milliseconds(100));
  // Joining comes before reading `results`, since a thread stores its status after the call itself
  // has returned.
  for (std::thread& thread : threads) thread.join();
  for (const absl::Status& status : results) {
    EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded) << status;
  }
}

// A call the server holds must not hold a later call of the same client:
// the later one completes while the first still waits for its reply.
TEST_F(ServerLinkTest, AHeldCallDoesNotHoldALaterOne) {
  auto server = StartServer(server_cert_);
  ASSERT_NE(server, nullptr);
  server->SetSilent(true);
  MonitorServiceClient client(
      Channel(server->address(), ca_.cert_pem(), ClientIdentity()),
      absl::Seconds(3));
  // Atomic because it is read while the first thread may still be running. `held` is a plain
  // object and is read after the join.
  std::atomic<bool> held_done{false};
  absl::Status held;
  std::thread first([&] {
    held = client.AddBasisCurrentMonitor({}).status();
    held_done = true;
  });
  // The first call must be at the server while it is still silent. If silence were lifted earlier,
  // that call could be answered too and nothing would be held.
  ASSERT_TRUE(server->WaitForRequests(1, absl::Seconds(5)));
  server->SetSilent(false);
  absl::Status later = client.AddAlarmInfoMonitor(SomeAlarm()).status();
  EXPECT_TRUE(later.ok()) << later;
  // Has to come before the join, after which the flag would be true in any case.
  EXPECT_FALSE(held_done.load());
  first.join();
  // Ending silence did not release the held call; it ran to its own three-second deadline.
  EXPECT_EQ(held.code(), absl::StatusCode::kDeadlineExceeded) << held;
}

TEST_F(ServerLinkTest, ConcurrentCallsShareOneClient) {
  auto server = StartServer(server_cert_);
  ASSERT_NE(server, nullptr);
  MonitorServiceClient client = Client(server->address());
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> delivered{0};
  for (int t = 0; t < kThreads; ++t) {
    // Capturing by reference works here because the threads are joined before the locals go out of
    // scope and the lambda doesn't use `t`.
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        if (client.AddBasisCurrentMonitor({}).ok()) ++delivered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(delivered.load(), kThreads * kCallsEach);
  // Together the two counts show that 8 * 10 = 80 calls succeeded and that the server saw exactly
  // 80 requests, so none was lost or sent twice.
  EXPECT_EQ(server->Requests().size(),
            static_cast<size_t>(kThreads * kCallsEach));
}

}  // namespace
}  // namespace monitor::link
