#include "link/channel.h"

#include <climits>
#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "grpcpp/channel.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "link/credentials.h"
#include "link/tls_material.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/thread.h"

namespace monitor::link {
namespace {

constexpr absl::Duration kGrpcTimerSlack = absl::Milliseconds(250);

// Everything the link asks of gRPC's channel, in one place.
grpc::ChannelArguments LinkChannelArguments() {
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(std::string(kServerName));
  // A healthy link costs no wake-ups of its own: no bandwidth-probe ping after
  // every response, no idle timer (the connection is kept for the next
  // report; INT_MAX means never).
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  // gRPC's retry layer stays: with no retry policy it resends only a call
  // that never reached the server, on a fresh connection. That is what keeps
  // the first reports after a server restart from failing on the connection
  // the old server closed, which the agent learns of only when it sends.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
  // After an outage of any length the next connection attempt is at most
  // about 2.4 s away (2 s plus gRPC's 20% jitter), so reports resume within
  // seconds of the server coming back instead of after gRPC's default of up
  // to 120 s. An attempt against a down server costs one refused connect.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  return args;
}

absl::StatusOr<TlsIdentity> LoadIdentity(const ServerLinkFiles& files) {
  absl::StatusOr<std::string> cert = ReadTlsFile(files.cert_file);
  if (!cert.ok()) return cert.status();
  absl::StatusOr<std::string> key = ReadTlsFile(files.key_file);
  if (!key.ok()) return key.status();
  absl::StatusOr<TlsIdentity> identity = ParseTlsIdentity(*cert, *key);
  platform::WipeText(*key);
  return identity;
}

}  // namespace

absl::StatusOr<std::string> ReadTlsFile(const std::string& path) {
  absl::StatusOr<std::string> text =
      platform::ReadWholeFile(path, {.wipe = true});
  // The link names a file that opens but does not read by its path alone.
  if (text.status().code() == absl::StatusCode::kDataLoss) {
    return absl::DataLossError(absl::StrCat("read ", path));
  }
  return text;
}

LoadedLinkCredentials LoadServerLinkCredentials(const ServerLinkFiles& files) {
  LoadedLinkCredentials loaded;
  std::optional<TlsIdentity> identity;
  if (absl::StatusOr<TlsIdentity> parsed = LoadIdentity(files); parsed.ok()) {
    identity = *std::move(parsed);
  } else {
    loaded.identity = parsed.status();
  }
  loaded.ca_pem = ReadTlsFile(files.ca_file).value_or("");
  loaded.credentials = ServerLinkCredentials(loaded.ca_pem, identity);
  if (identity) platform::WipeText(identity->private_key);
  return loaded;
}

std::shared_ptr<grpc::Channel> OpenServerChannel(
    const std::string& target,
    std::shared_ptr<grpc::ChannelCredentials> credentials) {
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      target, std::move(credentials), LinkChannelArguments());
  // Channels are idle until asked; start connecting now, in the background.
  if (channel) channel->GetState(/*try_to_connect=*/true);
  return channel;
}

std::shared_ptr<grpc::Channel> OpenServerLinkChannel(
    const std::string& target, const ServerLinkFiles& files) {
  // gRPC starts its threads with the process's first credentials. Its timer
  // thread wakes about once a second whether a timer is due or not, once for
  // each phase its timer shards drift into (one to four, so 60 to 240
  // wake-ups a minute, a fifth to two fifths of an idle agent's CPU). Given
  // slack, the system folds those wake-ups into one another and into the
  // agent's own; a gRPC timer (a call's deadline, the reconnect back-off)
  // then ends at most that much late. Threads started later keep the
  // default, the agent's schedules among them.
  const platform::ScopedTimerSlack grpc_timer_slack(kGrpcTimerSlack);
  LoadedLinkCredentials loaded = LoadServerLinkCredentials(files);
  if (!loaded.identity.ok()) {
    MC_LOG_ERROR(absl::StrCat("client identity (", files.cert_file, ", ",
                              files.key_file,
                              "): ", loaded.identity.message()));
  }
  absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>>& credentials =
      loaded.credentials;
  if (!credentials.ok()) {
    MC_LOG_ERROR(absl::StrCat("create channel to ", target, ": ",
                              credentials.status().message()));
    return nullptr;
  }
  std::shared_ptr<grpc::Channel> channel =
      OpenServerChannel(target, *std::move(credentials));
  if (!channel) {
    MC_LOG_ERROR(absl::StrCat("create channel to ", target));
  }
  return channel;
}

std::unique_ptr<MonitorServiceClient> OpenServerLink(const Settings& settings) {
  if (!settings.wants_server_link) return nullptr;
  return std::make_unique<MonitorServiceClient>(OpenServerLinkChannel(
      settings.monitor().Push.ServerAddr, settings.link_files));
}

}  // namespace monitor::link
