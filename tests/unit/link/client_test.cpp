// The client and its publication, the decision to open the link and where its
// files are looked for. No network: the calls here fail before any.
#include "link/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "link/channel.h"
#include "platform/fs.h"
#include "temp_dir.h"

namespace monitor::link {
namespace {

using ::testing::StartsWith;

TEST(MonitorServiceClientTest, WithoutAChannelEveryCallFailsAtOnce) {
  MonitorServiceClient client(nullptr);
  const std::function<absl::Status()> calls[] = {
      [&] { return client.AddSystemInfoMonitor({}).status(); },
      [&] { return client.AddAlarmInfoMonitor({}).status(); },
      [&] { return client.AddBasisCurrentMonitor({}).status(); },
      [&] { return client.AddMemoryCurrentMonitor({}).status(); },
      [&] { return client.AddDiskCurrentMonitor({}).status(); },
      [&] { return client.AddNetworkCurrentMonitor({}).status(); },
  };
  for (const auto& call : calls) {
    absl::Status status = call();
    EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
    EXPECT_THAT(std::string(status.message()),
                StartsWith("rpc error: code = Unavailable desc = "));
  }
}

TEST(ServerClientTest, PublishedClientIsSeenByOtherThreads) {
  auto client = std::make_unique<MonitorServiceClient>(nullptr);
  MonitorServiceClient* raw = client.get();
  std::atomic<bool> seen{false};
  std::thread reader([&] {
    while (ServerClient() != raw) std::this_thread::yield();
    // The client is fully built by the time its pointer is visible.
    EXPECT_FALSE(ServerClient()->AddAlarmInfoMonitor({}).ok());
    seen = true;
  });
  PublishServerClient(std::move(client));
  reader.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(ServerClient(), raw);
}

TEST(ServerClientTest, AnEarlierClientStaysUsableAfterRepublishing) {
  auto first = std::make_unique<MonitorServiceClient>(nullptr);
  MonitorServiceClient* first_raw = first.get();
  PublishServerClient(std::move(first));
  auto second = std::make_unique<MonitorServiceClient>(nullptr);
  MonitorServiceClient* second_raw = second.get();
  PublishServerClient(std::move(second));
  EXPECT_EQ(ServerClient(), second_raw);
  EXPECT_EQ(first_raw->AddDiskCurrentMonitor({}).status().code(),
            absl::StatusCode::kUnavailable);
}

struct PushCase {
  const char* name;
  const char* type;
  const char* addr;
  bool enabled;
  bool wanted;
};

TEST(WantsServerLinkTest, OnlyAnEnabledServerTypeWithAnAddress) {
  const PushCase cases[] = {
      {"server", "server", "monitor.example:50051", true, true},
      {"capital S", "Server", "monitor.example:50051", true, false},
      {"trailing blank", "server ", "monitor.example:50051", true, false},
      {"leading blank", " server", "monitor.example:50051", true, false},
      {"email", "email", "monitor.example:50051", true, false},
      {"empty type", "", "monitor.example:50051", true, false},
      {"disabled", "server", "monitor.example:50051", false, false},
      {"no address", "server", "", true, false},
  };
  for (const PushCase& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorPushConfig push;
    push.Type = c.type;
    push.ServerAddr = c.addr;
    push.Enabled = c.enabled;
    EXPECT_EQ(WantsServerLink(push), c.wanted);
  }
}

TEST(OpenServerLinkTest, PublishesNothingWhenNotAsked) {
  MonitorServiceClient* before = ServerClient();
  Config config;
  config.Monitor.Push.Type = "Server";
  config.Monitor.Push.ServerAddr = "127.0.0.1:1";
  config.Monitor.Push.Enabled = true;
  config.Monitor.OsCheckEnabled = true;
  EXPECT_FALSE(OpenServerLink(config));
  config.Monitor.Push.Type = "server";
  config.Monitor.Push.Enabled = false;
  EXPECT_FALSE(OpenServerLink(config));
  EXPECT_EQ(ServerClient(), before);
}

struct FilesCase {
  const char* name;
  MonitorPushTlsConfig tls;
  const char* base_dir;
  ServerLinkFiles files;
};

TEST(ResolveServerLinkFilesTest, AppliesDefaultsAndTheBaseDirectory) {
#ifdef _WIN32
  GTEST_SKIP() << "cases written with POSIX paths";
#endif
  const FilesCase cases[] = {
      {"defaults",
       {},
       "/opt/agent",
       {"/opt/agent/certs/ca.pem", "/opt/agent/certs/client.pem",
        "/opt/agent/certs/client-key.pem"}},
      {"relative",
       {"tls/root.pem", "./tls/me.pem", "../keys/me.key"},
       "/opt/agent/",
       {"/opt/agent/tls/root.pem", "/opt/agent/tls/me.pem",
        "/opt/keys/me.key"}},
      {"absolute",
       {"/etc/pki/ca.pem", "/etc/pki/me.pem", "/etc/pki/me.key"},
       "/opt/agent",
       {"/etc/pki/ca.pem", "/etc/pki/me.pem", "/etc/pki/me.key"}},
      {"one set",
       {"", "", "/secure/me.key"},
       "/opt/agent",
       {"/opt/agent/certs/ca.pem", "/opt/agent/certs/client.pem",
        "/secure/me.key"}},
  };
  for (const FilesCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLinkFiles files = ResolveServerLinkFiles(c.tls, c.base_dir);
    EXPECT_EQ(files.ca_file, c.files.ca_file);
    EXPECT_EQ(files.cert_file, c.files.cert_file);
    EXPECT_EQ(files.key_file, c.files.key_file);
  }
}

// The reader grows its text by hand (to wipe what it leaves behind), so sizes
// around its 8192-byte reads are where a byte could go missing or repeat.
TEST(ReadTlsFileTest, ReadsEveryByteWhateverTheSize) {
  ::monitor::testing::TempDir dir;
  for (size_t size : {0u, 1u, 8191u, 8192u, 8193u, 16384u, 20000u}) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 % 251);
    const std::string path = dir.Write("key.pem", text);
    absl::StatusOr<std::string> read = ReadTlsFile(path);
    ASSERT_TRUE(read.ok()) << size << ": " << read.status();
    EXPECT_EQ(*read, text) << size;
    platform::WipeText(*read);
    EXPECT_TRUE(read->empty());
  }
  absl::StatusOr<std::string> missing = ReadTlsFile(dir.path() + "/none.pem");
  EXPECT_THAT(std::string(missing.status().message()),
              StartsWith("open " + dir.path() + "/none.pem: "));
}

}  // namespace
}  // namespace monitor::link
