#include "link/credentials.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/tls_certificate_provider.h"
#include "grpcpp/security/tls_certificate_verifier.h"
#include "grpcpp/security/tls_credentials_options.h"
#include "platform/fs.h"

namespace monitor::link {
namespace {

namespace tls = ::grpc::experimental;

// Runs after the chain has been verified against the roots: the server must
// be "tolmir-monitor" by one of its DNS names. The common name is not
// consulted.
class ServerNameVerifier final : public tls::ExternalCertificateVerifier {
 public:
  bool Verify(tls::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)> /*callback*/,
              grpc::Status* sync_status) override {
    for (const grpc::string_ref& name : request->dns_names()) {
      if (absl::EqualsIgnoreCase(absl::string_view(name.data(), name.size()),
                                 kServerName)) {
        *sync_status = grpc::Status::OK;
        return true;
      }
    }
    *sync_status = grpc::Status(
        grpc::StatusCode::UNAUTHENTICATED,
        absl::StrCat("server certificate is not valid for ", kServerName));
    return true;  // decided synchronously
  }

  void Cancel(tls::TlsCustomVerificationCheckRequest* /*request*/) override {}
};

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> ServerLinkCredentials(
    std::string_view ca_pem, const std::optional<TlsIdentity>& identity) {
  std::string roots = UsableRootCertificates(ca_pem);
  if (roots.empty()) roots = PlaceholderRootCertificate();
  if (roots.empty()) {
    return absl::InternalError(
        "failed to build the TLS root set of the server link");
  }
  std::vector<tls::IdentityKeyCertPair> pairs;
  if (identity) {
    pairs.push_back({identity->private_key, identity->certificate_chain});
  }
  tls::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(
      std::make_shared<tls::StaticDataCertificateProvider>(roots, pairs));
  for (tls::IdentityKeyCertPair& pair : pairs) {
    platform::WipeText(pair.private_key);
  }
  options.watch_root_certs();
  if (identity) options.watch_identity_key_cert_pairs();
  options.set_verify_server_certs(true);
  options.set_certificate_verifier(
      tls::ExternalCertificateVerifier::Create<ServerNameVerifier>());
  // The verifier above checks the name; the per-call host check would only
  // repeat it with a common-name fallback.
  options.set_check_call_host(false);
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      tls::TlsCredentials(options);
  if (!credentials) {
    return absl::InternalError(
        "failed to build the TLS credentials of the server link");
  }
  return credentials;
}

}  // namespace monitor::link
