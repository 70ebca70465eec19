#include "link/tls_material.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_pki.h"

namespace monitor::link {
namespace {

using ::monitor::testing::IssueClient;
using ::monitor::testing::IssuedPem;
using ::monitor::testing::KeyFormat;
using ::monitor::testing::KeyKind;
using ::monitor::testing::TestCa;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

int CountCertificates(const std::string& pem) {
  int count = 0;
  for (size_t pos = 0; (pos = pem.find("-----BEGIN CERTIFICATE-----", pos)) !=
                       std::string::npos;
       ++pos) {
    ++count;
  }
  return count;
}

class TlsMaterialTest : public ::testing::Test {
 protected:
  TestCa ca_{"link test CA"};
};

struct KeyFormCase {
  const char* name;
  KeyKind kind;
  KeyFormat format;
  const char* header;  // what the key file says it is
};

TEST_F(TlsMaterialTest, ReadsEveryAcceptedKeyForm) {
  const KeyFormCase cases[] = {
      {"RSA PKCS#1", KeyKind::kRsa2048, KeyFormat::kTraditional,
       "-----BEGIN RSA PRIVATE KEY-----"},
      {"RSA PKCS#8", KeyKind::kRsa2048, KeyFormat::kPkcs8,
       "-----BEGIN PRIVATE KEY-----"},
      {"EC SEC1", KeyKind::kEcP256, KeyFormat::kTraditional,
       "-----BEGIN EC PRIVATE KEY-----"},
      {"EC PKCS#8", KeyKind::kEcP256, KeyFormat::kPkcs8,
       "-----BEGIN PRIVATE KEY-----"},
  };
  for (const KeyFormCase& c : cases) {
    SCOPED_TRACE(c.name);
    IssuedPem client = IssueClient(ca_, c.kind, c.format);
    ASSERT_THAT(client.key_pem, StartsWith(c.header));
    absl::StatusOr<TlsIdentity> identity =
        ParseTlsIdentity(client.cert_pem, client.key_pem);
    ASSERT_TRUE(identity.ok()) << identity.status();
    EXPECT_EQ(identity->certificate_chain, client.cert_pem);
    EXPECT_THAT(identity->private_key,
                StartsWith("-----BEGIN PRIVATE KEY-----"));
    // What comes out is itself an accepted identity.
    EXPECT_TRUE(
        ParseTlsIdentity(identity->certificate_chain, identity->private_key)
            .ok());
  }
}

TEST_F(TlsMaterialTest, KeepsTheChainLeafFirst) {
  IssuedPem client = IssueClient(ca_);
  absl::StatusOr<TlsIdentity> identity =
      ParseTlsIdentity(client.cert_pem + ca_.cert_pem(), client.key_pem);
  ASSERT_TRUE(identity.ok()) << identity.status();
  EXPECT_EQ(identity->certificate_chain, client.cert_pem + ca_.cert_pem());
}

TEST_F(TlsMaterialTest, SkipsOtherBlocksAroundTheKey) {
  IssuedPem client =
      IssueClient(ca_, KeyKind::kEcP256, KeyFormat::kTraditional);
  const std::string key_file =
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n"
      "-----END EC PARAMETERS-----\n" +
      client.key_pem;
  EXPECT_TRUE(
      ParseTlsIdentity("comment line\n" + client.cert_pem, key_file).ok());
}

struct IdentityErrorCase {
  const char* name;
  std::string cert;
  std::string key;
  const char* message;
};

TEST_F(TlsMaterialTest, RefusesABrokenOrMismatchedIdentity) {
  IssuedPem client = IssueClient(ca_);
  IssuedPem other = IssueClient(ca_);
  IssuedPem encrypted =
      IssueClient(ca_, KeyKind::kEcP256, KeyFormat::kEncryptedPkcs8);
  const std::string broken_cert =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
      "-----END CERTIFICATE-----\n";
  const std::string broken_key =
      "-----BEGIN RSA PRIVATE KEY-----\nbm90IGEga2V5\n"
      "-----END RSA PRIVATE KEY-----\n";
  const IdentityErrorCase cases[] = {
      {"empty certificate", "", client.key_pem,
       "failed to find any PEM certificate"},
      {"key in place of the certificate", client.key_pem, client.key_pem,
       "failed to find any PEM certificate"},
      {"broken certificate", broken_cert, client.key_pem,
       "failed to parse client certificate"},
      {"broken certificate after the leaf", client.cert_pem + broken_cert,
       client.key_pem, "failed to parse client certificate"},
      {"empty key", client.cert_pem, "", "failed to find any PEM private key"},
      {"certificate in place of the key", client.cert_pem, client.cert_pem,
       "failed to find any PEM private key"},
      {"broken key", client.cert_pem, broken_key,
       "failed to parse client private key"},
      {"encrypted key", encrypted.cert_pem, encrypted.key_pem,
       "encrypted keys are not supported"},
      {"key of another certificate", client.cert_pem, other.key_pem,
       "client private key does not match the certificate's public key"},
  };
  for (const IdentityErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<TlsIdentity> identity = ParseTlsIdentity(c.cert, c.key);
    ASSERT_FALSE(identity.ok());
    EXPECT_THAT(std::string(identity.status().message()), HasSubstr(c.message));
    EXPECT_THAT(std::string(identity.status().message()),
                Not(HasSubstr("-----")));
  }
}

TEST_F(TlsMaterialTest, RootsKeepEveryUsableCertificateInOrder) {
  TestCa second("second CA");
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string key = IssueClient(ca_).key_pem;
  const std::string ca_file = "# bundle\n" + ca_.cert_pem() + broken + key +
                              second.cert_pem() + "trailing text";
  EXPECT_EQ(UsableRootCertificates(ca_file),
            ca_.cert_pem() + second.cert_pem());
}

TEST_F(TlsMaterialTest, RootsAreEmptyWithoutAUsableCertificate) {
  const std::string cases[] = {
      "",
      "not PEM at all",
      IssueClient(ca_).key_pem,
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
      "-----BEGIN CERTIFICATE-----\n" + ca_.cert_pem().substr(28, 64) +
          "\n",  // no end line
  };
  for (const std::string& ca_file : cases) {
    SCOPED_TRACE(ca_file);
    EXPECT_EQ(UsableRootCertificates(ca_file), "");
  }
}

TEST(PlaceholderRootTest, IsOneFreshCertificate) {
  const std::string first = PlaceholderRootCertificate();
  const std::string second = PlaceholderRootCertificate();
  EXPECT_EQ(CountCertificates(first), 1);
  EXPECT_EQ(UsableRootCertificates(first), first);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace monitor::link
