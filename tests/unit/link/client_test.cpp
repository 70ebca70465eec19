// The client without a channel, the decision to open the link and how its
// files are read. No network: the calls here fail before any.
#include "link/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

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
    EXPECT_EQ(call(), NoChannelError());
  }
  EXPECT_EQ(NoChannelError().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(NoChannelError().message(),
            "rpc error: code = Unavailable desc = no channel to the "
            "monitoring server");
}

TEST(OpenServerLinkTest, OpensNothingWhenNotAsked) {
  Config config;
  config.Monitor.Push.Type = "Server";
  config.Monitor.Push.ServerAddr = "127.0.0.1:1";
  config.Monitor.Push.Enabled = true;
  config.Monitor.OsCheckEnabled = true;
  EXPECT_EQ(OpenServerLink(ResolveSettings(config, "/opt/agent")), nullptr);
  config.Monitor.Push.Type = "server";
  config.Monitor.Push.Enabled = false;
  EXPECT_EQ(OpenServerLink(ResolveSettings(config, "/opt/agent")), nullptr);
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
