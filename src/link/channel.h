// Opening the one channel to the monitoring server and the client built on
// it.
#ifndef MONITOR_LINK_CHANNEL_H_
#define MONITOR_LINK_CHANNEL_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "config/settings.h"
#include "link/client.h"

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace monitor::link {

// Reads a whole file that may hold a private key (platform::ReadWholeFile
// with wiping): wipe the returned text with platform::WipeText when done.
// Fails with "open <path>: <system text>" or "read <path>".
absl::StatusOr<std::string> ReadTlsFile(const std::string& path);

// The channel credentials the link builds from its files, and what went into
// them: `identity` is OK when the client identity was loaded, else why it was
// left out (the channel then goes without one); `ca_pem` is the CA file's text,
// empty when unreadable (like one without a usable certificate, it makes
// every handshake fail). The private key is wiped once the credentials hold it.
struct LoadedLinkCredentials {
  absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> credentials;
  absl::Status identity;
  std::string ca_pem;
};
LoadedLinkCredentials LoadServerLinkCredentials(const ServerLinkFiles& files);

// Creates a channel to `target` (host:port, handed over as written) with the
// server name "tolmir-monitor" and starts connecting in the background.
// The channel keeps no idle timer, probe pings or retries, and its reconnect
// back-off is capped at 2 s. Returns at once, never waits for a connection.
std::shared_ptr<grpc::Channel> OpenServerChannel(
    const std::string& target,
    std::shared_ptr<grpc::ChannelCredentials> credentials);

// Reads the TLS files and opens the channel to `target`. A client identity
// that cannot be read or parsed is logged at error level, and the channel is
// opened without one. A CA file without a usable certificate is not
// reported; every handshake then fails. Returns null, after logging at error
// level, when the channel cannot be created.
std::shared_ptr<grpc::Channel> OpenServerLinkChannel(
    const std::string& target, const ServerLinkFiles& files);

// Called once by start-up, before any job runs. When the settings ask for
// the link, opens the channel to monitor.push.server-addr and returns the
// client on it (a client without a channel when the channel could not be
// created); otherwise returns null. Never blocks on the network.
std::unique_ptr<MonitorServiceClient> OpenServerLink(const Settings& settings);

}  // namespace monitor::link

#endif  // MONITOR_LINK_CHANNEL_H_
