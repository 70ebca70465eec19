// The TLS credentials of the server link: mutual TLS with the client
// identity, only the configured roots, and the fixed server name.
#ifndef MONITOR_LINK_CREDENTIALS_H_
#define MONITOR_LINK_CREDENTIALS_H_

#include <memory>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"
#include "link/tls_material.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

namespace monitor::link {

// The name the server certificate must carry among its DNS names; also sent
// as the TLS server name.
inline constexpr char kServerName[] = "tolmir-monitor";

// Builds channel credentials that trust exactly the usable certificates of
// `ca_pem` (none usable: every verification fails; the system's default roots
// are never used), present `identity` when there is one (none: no client
// certificate is sent), and accept a server certificate only when one of its
// DNS names is kServerName. TLS 1.2 minimum, "h2" offered. Fails only when
// the credentials cannot be built.
absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> ServerLinkCredentials(
    std::string_view ca_pem, const std::optional<TlsIdentity>& identity);

}  // namespace monitor::link

#endif  // MONITOR_LINK_CREDENTIALS_H_
