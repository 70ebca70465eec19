// What the tests that report through the server link start from: a base
// directory holding the link's files, issued by a test CA, and a recording
// server over mutual TLS with a certificate of the same CA.
#ifndef MONITOR_TESTS_SUPPORT_PEERS_SERVER_LINK_FIXTURE_H_
#define MONITOR_TESTS_SUPPORT_PEERS_SERVER_LINK_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "recording_server.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace monitor::link::testing {

// The link's three files where the agent looks for them by default:
// certs/ca.pem, certs/client.pem and certs/client-key.pem under `base`.
void WriteLinkFiles(const monitor::testing::TempDir& base,
                    const std::string& ca_pem,
                    const monitor::testing::IssuedPem& client);

// SetUp writes the link files for client_ into base_ and starts server_,
// which presents server_cert_ and asks for a client certificate of ca_.
// A fixture that derives from this one calls it first, under
// ASSERT_NO_FATAL_FAILURE, since its own set-up needs server_.
class ServerLinkFixture : public ::testing::Test {
 protected:
  // `ca_name`: the test CA's name, as its certificates show it.
  explicit ServerLinkFixture(const std::string& ca_name) : ca_(ca_name) {}
  void SetUp() override;

  monitor::testing::TempDir base_;
  monitor::testing::TestCa ca_;
  monitor::testing::IssuedPem server_cert_ = ca_.Issue({});
  monitor::testing::IssuedPem client_ = monitor::testing::IssueClient(ca_);
  std::unique_ptr<RecordingServer> server_;
};

}  // namespace monitor::link::testing

#endif  // MONITOR_TESTS_SUPPORT_PEERS_SERVER_LINK_FIXTURE_H_
