// The TLS of /metrics as OpenSSL carries out a tls_server_config: each
// setting met by a client in a handshake in memory (no network), and the
// material it refuses at start.
#include "metrics_tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "temp_dir.h"
#include "test_pki.h"

namespace monitor::sink {
namespace {

using ::monitor::testing::IssuedPem;
using ::monitor::testing::IssueOptions;
using ::monitor::testing::KeyFormat;
using ::monitor::testing::TempDir;
using ::monitor::testing::TestCa;
using ::testing::HasSubstr;

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// What a client offers and shows.
struct ClientHello {
  const IssuedPem* identity = nullptr;  // no certificate when null
  int min_version = 0;                  // 0: OpenSSL's own bounds
  int max_version = 0;
  const char* ciphers = nullptr;  // TLS 1.2 suites, OpenSSL's names
  // Null leaves OpenSSL's default list in place, as it does for `ciphers`.
  const char* groups = nullptr;
};

// How the server ended the handshake: whether it completed, and on which
// suite.
struct Outcome {
  bool accepted = false;
  // The standard name, such as TLS_AES_256_GCM_SHA384; empty when refused.
  std::string cipher;
};

Ctx ClientContext(const ClientHello& hello) {
  Ctx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The client takes any server certificate, so that a failed handshake speaks of the server's
  // settings and not of the client's trust.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // the server's
  if (hello.min_version != 0) {
    SSL_CTX_set_min_proto_version(ctx.get(), hello.min_version);
  }
  if (hello.max_version != 0) {
    SSL_CTX_set_max_proto_version(ctx.get(), hello.max_version);
  }
  if (hello.ciphers != nullptr) {
    // Covers suites up to TLS 1.2 only; those of TLS 1.3 stay on offer whatever the list says.
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.get(), hello.ciphers), 1);
  }
  if (hello.groups != nullptr) {
    EXPECT_EQ(SSL_CTX_set1_groups_list(ctx.get(), hello.groups), 1);
  }
  if (hello.identity != nullptr) {
    // A memory BIO reads the string in place without copying it, so the identity must stay alive
    // until the BIOs are freed below.
    BIO* cert =
        BIO_new_mem_buf(hello.identity->cert_pem.data(),
                        static_cast<int>(hello.identity->cert_pem.size()));
    BIO* key =
        BIO_new_mem_buf(hello.identity->key_pem.data(),
                        static_cast<int>(hello.identity->key_pem.size()));
    X509* x509 = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), x509), 1);
    // Set after the certificate, so OpenSSL also checks that the two belong together.
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), pkey), 1);
    // The context holds references of its own, so the local ones are given up here.
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(cert);
    BIO_free(key);
  }
  return ctx;
}

// A handshake between `server` and a client saying `hello`, through a pair
// of memory BIOs.
Outcome Handshake(SSL_CTX* server, const ClientHello& hello) {
  Ctx client_ctx = ClientContext(hello);
  SSL* s = SSL_new(server);
  SSL* c = SSL_new(client_ctx.get());
  BIO* server_end = nullptr;
  BIO* client_end = nullptr;
  // Size 0 picks OpenSSL's default buffer. What one end writes the other reads, and an empty
  // buffer shows up as SSL_ERROR_WANT_READ.
  BIO_new_bio_pair(&server_end, 0, &client_end, 0);
  // One BIO serves for reading and writing. The SSL takes it over, so SSL_free releases it and no
  // BIO_free follows.
  SSL_set_bio(s, server_end, server_end);
  SSL_set_bio(c, client_end, client_end);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  // Wanting to read or write means only that the other side has to move first; any other error is
  // final. SSL_get_error also looks at the thread's error queue, so it must follow its call before
  // other OpenSSL work.
  auto stuck = [](SSL* ssl, int rc) {
    const int error = SSL_get_error(ssl, rc);
    return rc <= 0 && error != SSL_ERROR_WANT_READ &&
           error != SSL_ERROR_WANT_WRITE;
  };
  Outcome outcome;
  bool failed = false;
  // The client speaks first. A plain handshake takes two rounds: the hello and the server's
  // answer, then the client's last messages and the server's verdict. The limit of 20 ends a
  // handshake in which both sides only wait.
  for (int round = 0; round < 20 && !outcome.accepted && !failed; ++round) {
    failed = stuck(c, SSL_do_handshake(c));
    const int rc = SSL_do_handshake(s);
    // Only the server's result counts: in TLS 1.3 the client is done before the server has checked
    // the client certificate, so its own success proves nothing.
    outcome.accepted = rc == 1;
    failed = failed || stuck(s, rc);
  }
  if (outcome.accepted) {
    outcome.cipher = SSL_CIPHER_standard_name(SSL_get_current_cipher(s));
  }
  SSL_free(c);
  SSL_free(s);
  // A refused handshake leaves entries in the thread's error queue, which would mislead
  // SSL_get_error in the next case.
  ERR_clear_error();
  return outcome;
}

// Two CAs and certificates from both, made anew for each test. Only the server's pair and the CA
// certificate are written to disk here, since the configuration names paths; client identities
// pass straight from memory.
class MetricsTlsTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so the CAs have to stay declared
  // ahead of the certificates they issue.
  MetricsTlsTest()
      : ca_("metrics CA"),
        other_ca_("other CA"),
        server_(ca_.Issue(testing::LoopbackServerOptions())),
        client_(testing::IssueClient(ca_)),
        stranger_(testing::IssueClient(other_ca_)),
        named_client_(
            ca_.Issue(IssueOptions{.common_name = "prometheus",
                                   .dns_names = {"prometheus.example.net"},
                                   .ip_addresses = {"192.0.2.7"},
                                   .server = false})) {
    dir_.Write("server.pem", server_.cert_pem);
    dir_.Write("server-key.pem", server_.key_pem);
    dir_.Write("ca.pem", ca_.cert_pem());
  }

  TlsServerConfig Config() const {
    TlsServerConfig tls;
    tls.cert_file = dir_.Sub("server.pem");
    tls.key_file = dir_.Sub("server-key.pem");
    return tls;
  }

  // Names the CA file for modes that do not check the chain too, so the cases can show that the
  // mode decides and not the presence of the file.
  TlsServerConfig Verifying(ClientAuth auth) const {
    TlsServerConfig tls = Config();
    tls.client_auth = auth;
    tls.client_ca_file = dir_.Sub("ca.pem");
    return tls;
  }

  // A server context set up from `tls`; null when that fails.
  std::optional<Ctx> Server(const TlsServerConfig& tls) {
    Ctx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    const absl::Status status = ConfigureServerTls(tls, *ctx);
    EXPECT_TRUE(status.ok()) << status;
    // A Ctx has no default constructor, as its deleter is a function pointer; an empty optional
    // stands for failure, and the caller's ASSERT then ends the test.
    if (!status.ok()) return std::nullopt;
    return ctx;
  }

  TempDir dir_;
  TestCa ca_;
  TestCa other_ca_;
  IssuedPem server_;
  IssuedPem client_;        // "monitor-client" from the CA, no other names
  IssuedPem stranger_;      // the same from another CA
  IssuedPem named_client_;  // from the CA, with a DNS name and an address
};

TEST_F(MetricsTlsTest, ClientCertificatesAreAskedForAndCheckedAsConfigured) {
  TlsServerConfig sans = Verifying(ClientAuth::kRequireAndVerifyClientCert);
  // named_client_ matches the second entry, which shows that one match in the list is enough.
  sans.client_allowed_sans = {"other.example.net", "prometheus.example.net"};
  TlsServerConfig address = sans;
  address.client_allowed_sans = {"192.0.2.7"};
  const struct {
    const char* what;
    TlsServerConfig tls;
    const IssuedPem* identity;
    bool accepted;
  } cases[] = {
      {"no client certificate asked for", Config(), nullptr, true},
      {"a certificate from another CA, not asked for", Config(), &stranger_,
       true},
      {"requested, none", Verifying(ClientAuth::kRequestClientCert), nullptr,
       true},
      {"requested, unchecked", Verifying(ClientAuth::kRequestClientCert),
       &stranger_, true},
      {"any required, none", Verifying(ClientAuth::kRequireAnyClientCert),
       nullptr, false},
      {"any required, unchecked", Verifying(ClientAuth::kRequireAnyClientCert),
       &stranger_, true},
      {"checked if given, none",
       Verifying(ClientAuth::kVerifyClientCertIfGiven), nullptr, true},
      {"checked if given, the CA's",
       Verifying(ClientAuth::kVerifyClientCertIfGiven), &client_, true},
      {"checked if given, another CA's",
       Verifying(ClientAuth::kVerifyClientCertIfGiven), &stranger_, false},
      {"required and checked, none",
       Verifying(ClientAuth::kRequireAndVerifyClientCert), nullptr, false},
      {"required and checked, the CA's",
       Verifying(ClientAuth::kRequireAndVerifyClientCert), &client_, true},
      {"required and checked, another CA's",
       Verifying(ClientAuth::kRequireAndVerifyClientCert), &stranger_, false},
      // Its server certificate is the CA's too, but not for a client.
      {"required and checked, a server certificate",
       Verifying(ClientAuth::kRequireAndVerifyClientCert), &server_, false},
      {"an allowed DNS name", sans, &named_client_, true},
      {"no allowed name", sans, &client_, false},
      {"an allowed address", address, &named_client_, true},
      {"an allowed address, but from another CA", address, &stranger_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a server context of its own, so no session or setting carries over from the
    // one before.
    std::optional<Ctx> server = Server(c.tls);
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(Handshake(server->get(), {.identity = c.identity}).accepted,
              c.accepted);
  }
}

TEST_F(MetricsTlsTest, VersionsSuitesAndCurvesAreTheConfiguredOnes) {
  TlsServerConfig only13 = Config();
  only13.min_version = TlsVersion::kTls13;
  TlsServerConfig only12 = Config();
  only12.max_version = TlsVersion::kTls12;
  TlsServerConfig suites = Config();
  // The server lists AES-128 first and kBoth, the client's list, AES-256 first, so the suite
  // agreed on tells whose order was followed.
  suites.cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                          "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"};
  TlsServerConfig clients_order = suites;
  clients_order.prefer_server_cipher_suites = false;
  TlsServerConfig p384 = Config();
  // A client offering X25519 and P-256 shares no curve with this and is refused; one that offers
  // P-384 as its second choice is accepted.
  p384.curve_preferences = {"CurveP384"};
  constexpr char kBoth[] =
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256";
  const struct {
    const char* what;
    TlsServerConfig tls;
    ClientHello hello;
    const char* cipher;  // null: refused
  } cases[] = {
      {"TLS 1.3 by default", Config(), {}, "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.2 by default",
       Config(),
       {.max_version = TLS1_2_VERSION,
        .ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256"},
       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {"below TLS 1.2 never",
       Config(),
       {.min_version = TLS1_VERSION, .max_version = TLS1_1_VERSION},
       nullptr},
      {"TLS13 only: a TLS 1.2 client",
       only13,
       {.max_version = TLS1_2_VERSION},
       nullptr},
      {"TLS12 at most: a TLS 1.3 client",
       only12,
       {.min_version = TLS1_3_VERSION},
       nullptr},
      {"TLS12 at most", only12, {}, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {"a suite not listed",
       suites,
       {.max_version = TLS1_2_VERSION,
        .ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"},
       nullptr},
      {"the server's order of the listed suites",
       suites,
       {.max_version = TLS1_2_VERSION, .ciphers = kBoth},
       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {"the client's order, when the server's is not preferred",
       clients_order,
       {.max_version = TLS1_2_VERSION, .ciphers = kBoth},
       "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {"TLS 1.3 suites are not the list's",
       suites,
       {.min_version = TLS1_3_VERSION},
       "TLS_AES_256_GCM_SHA384"},
      {"a curve not listed", p384, {.groups = "X25519:P-256"}, nullptr},
      {"the listed curve",
       p384,
       {.groups = "X25519:P-384"},
       "TLS_AES_256_GCM_SHA384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Ctx> server = Server(c.tls);
    ASSERT_TRUE(server.has_value());
    const Outcome outcome = Handshake(server->get(), c.hello);
    EXPECT_EQ(outcome.accepted, c.cipher != nullptr);
    // Comparing a std::string with a null pointer is undefined, and a refused handshake has no
    // suite to compare.
    if (c.cipher != nullptr) {
      EXPECT_EQ(outcome.cipher, c.cipher);
    }
  }
}

TEST_F(MetricsTlsTest, RefusesMaterialAndNamesItCannotUse) {
  const IssuedPem encrypted = ca_.Issue(
      {.dns_names = {"localhost"}, .format = KeyFormat::kEncryptedPkcs8});
  dir_.Write("encrypted-key.pem", encrypted.key_pem);
  // A well-formed key of another certificate, so that only the comparison with the certificate can
  // refuse it.
  dir_.Write("other-key.pem", stranger_.key_pem);
  dir_.Write("not-pem.pem", "not a certificate\n");
  const struct {
    const char* what;
    // Applied to a fresh Config(), which works as it stands, so the change accounts for the
    // refusal.
    std::function<void(TlsServerConfig&)> change;
    const char* says;
  } cases[] = {
      {"no certificate file",
       [&](TlsServerConfig& t) { t.cert_file = dir_.Sub("absent.pem"); },
       "tls_server_config.cert_file: "},
      {"another certificate's key",
       [&](TlsServerConfig& t) { t.key_file = dir_.Sub("other-key.pem"); },
       "other-key.pem is not the key of"},
      {"an encrypted key",
       [&](TlsServerConfig& t) { t.key_file = dir_.Sub("encrypted-key.pem"); },
       "an unencrypted PEM key is needed"},
      {"a CA file without certificates",
       [&](TlsServerConfig& t) {
         t.client_auth = ClientAuth::kRequireAndVerifyClientCert;
         t.client_ca_file = dir_.Sub("not-pem.pem");
       },
       "tls_server_config.client_ca_file: "},
      {"an unknown suite",
       [](TlsServerConfig& t) { t.cipher_suites = {"TLS_RSA_WITH_RC5_CBC"}; },
       "TLS_RSA_WITH_RC5_CBC is not a cipher suite OpenSSL offers here"},
      {"a TLS 1.3 suite",
       [](TlsServerConfig& t) { t.cipher_suites = {"TLS_AES_128_GCM_SHA256"}; },
       "TLS_AES_128_GCM_SHA256 is a TLS 1.3 suite"},
      {"a TLS 1.2 suite with TLS 1.3 only",
       [](TlsServerConfig& t) {
         // The suite is accepted in the test above; it is the lower bound of TLS 1.3 that leaves
         // it without use.
         t.min_version = TlsVersion::kTls13;
         t.cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"};
       },
       "is ruled out"},
      {"an unknown curve",
       [](TlsServerConfig& t) { t.curve_preferences = {"CurveP224"}; },
       "CurveP224 is not one of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServerConfig tls = Config();
    c.change(tls);
    // Server() is not used here, because it reports a failed configuration as a test failure, and
    // failure is what these cases expect.
    Ctx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    const absl::Status status = ConfigureServerTls(tls, *ctx);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
    // A part of the message is enough, since the paths in it lie in a temporary directory.
    EXPECT_THAT(status.message(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace monitor::sink
