/*
 * Puts a CA certificate and one client's certificate and key on disk, then starts the recording
 * server with that CA for checking clients.
 */
#include "server_link_fixture.h"

namespace monitor::link::testing {

void WriteLinkFiles(const monitor::testing::TempDir& base,
                    const std::string& ca_pem,
                    const monitor::testing::IssuedPem& client) {
  base.Write("certs/ca.pem", ca_pem);
  base.Write("certs/client.pem", client.cert_pem);
  base.Write("certs/client-key.pem", client.key_pem);
}

void ServerLinkFixture::SetUp() {
  WriteLinkFiles(base_, ca_.cert_pem(), client_);
  server_ = RecordingServer::Start({.cert_pem = server_cert_.cert_pem,
                                    .key_pem = server_cert_.key_pem,
                                    .client_ca_pem = ca_.cert_pem()});
  // A null server_ ends SetUp here, and gtest then skips the test body.
  ASSERT_NE(server_, nullptr);
}

}  // namespace monitor::link::testing
