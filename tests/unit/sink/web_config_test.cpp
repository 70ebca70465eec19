// The web configuration of /metrics: what the file may hold, and logins
// checked against bcrypt hashes.
#include "web_config.h"

#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace monitor::sink {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A bcrypt hash of `password` at the lowest cost, as htpasswd -B would make.
std::string Bcrypt(const std::string& password) {
  // Sized by the library's own constant, so any setting string that crypt_gensalt_rn writes fits,
  // including its terminator.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Zeroed because crypt_r expects a cleared work area on first use. The hash it returns lies
  // inside this object, so it has to be copied into the returned std::string before the function
  // ends.
  crypt_data data{};
  // A cost of 4 means 2^4 = 16 rounds, which keeps the tests quick. With a null pointer and length
  // 0 the library draws the salt's random bytes itself, so two calls with the same password give
  // different hashes; tests can compare only the prefix or go through PasswordMatches.
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) {
    // An empty string stands for failure; the caller's check of the prefix turns it into a test
    // failure.
    return "";
  }
  const char* hash = crypt_r(password.c_str(), salt, &data);
  return hash != nullptr ? hash : "";
}

// Runs one file with a login and both TLS files through ParseWebConfig, then asks PasswordMatches
// about right and wrong logins. It also pins the defaults for settings left out, and that an empty
// file is a valid configuration with neither TLS nor users.
TEST(WebConfigTest, ReadsLoginsAndTheTlsFilesAgainstTheFilesFolder) {
  const std::string hash = Bcrypt("s3cret");
  // Stops here if hashing failed, so that a bad hash is not mistaken for a parser error below. The
  // 04 is the cost passed to crypt_gensalt_rn, written with two digits.
  ASSERT_THAT(hash, ::testing::StartsWith("$2b$04$"));
  const absl::StatusOr<WebConfig> config = ParseWebConfig(
      "tls_server_config:\n"
      "  cert_file: certs/server.pem\n"
      "  key_file: /etc/ssl/key.pem\n"
      "basic_auth_users:\n"
      "  prometheus: " +
          hash + "\n",
      "/etc/monitor-sink");
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_TRUE(config->tls());
  // A relative path is joined to the folder given as the second argument, while the absolute key
  // path below comes back unchanged.
  EXPECT_EQ(config->tls_server.cert_file, "/etc/monitor-sink/certs/server.pem");
  EXPECT_EQ(config->tls_server.key_file, "/etc/ssl/key.pem");
  // What the format leaves out: TLS 1.2 and up, no client certificates.
  EXPECT_EQ(config->tls_server.min_version, TlsVersion::kTls12);
  EXPECT_EQ(config->tls_server.max_version, TlsVersion::kTls13);
  EXPECT_EQ(config->tls_server.client_auth, ClientAuth::kNoClientCert);
  EXPECT_TRUE(config->tls_server.prefer_server_cipher_suites);
  EXPECT_TRUE(PasswordMatches(*config, "prometheus", "s3cret"));
  // One trailing space must be enough to fail: the password is compared as given, not trimmed.
  EXPECT_FALSE(PasswordMatches(*config, "prometheus", "s3cret "));
  EXPECT_FALSE(PasswordMatches(*config, "prometheus", ""));
  EXPECT_FALSE(PasswordMatches(*config, "someone", "s3cret"));
  // With no users configured, no login matches; an empty user list does not mean that everyone is
  // let in.
  EXPECT_FALSE(PasswordMatches(WebConfig{}, "prometheus", "s3cret"));

  const absl::StatusOr<WebConfig> empty = ParseWebConfig("", ".");
  ASSERT_TRUE(empty.ok()) << empty.status();
  EXPECT_FALSE(empty->tls());
  EXPECT_TRUE(empty->users.empty());
}

// Gives each setting a value that differs from its default where it can, so a setting that was
// parsed but not stored would show. http2: false is accepted here, whereas http2: true is refused
// in the test below. The second half goes through the names of client_auth_type.
TEST(WebConfigTest, ReadsEveryTlsSetting) {
  const absl::StatusOr<WebConfig> config = ParseWebConfig(
      "tls_server_config:\n"
      "  cert_file: server.pem\n"
      "  key_file: server-key.pem\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: clients/ca.pem\n"
      "  client_allowed_sans: [prometheus.example.net, 192.0.2.7]\n"
      "  min_version: TLS13\n"
      "  max_version: TLS13\n"
      "  cipher_suites:\n"
      "    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n"
      "  curve_preferences: [X25519, CurveP256]\n"
      "  prefer_server_cipher_suites: false\n"
      "http_server_config:\n"
      "  http2: false\n",
      "/etc/monitor-sink");
  ASSERT_TRUE(config.ok()) << config.status();
  // Refers into config, which has to outlive it.
  const TlsServerConfig& tls = config->tls_server;
  EXPECT_EQ(tls.key_file, "/etc/monitor-sink/server-key.pem");
  EXPECT_EQ(tls.client_auth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(tls.client_ca_file, "/etc/monitor-sink/clients/ca.pem");
  // ElementsAre also checks the order, so the lists must keep the order of the file.
  EXPECT_THAT(tls.client_allowed_sans,
              ElementsAre("prometheus.example.net", "192.0.2.7"));
  // Equal bounds are a valid range of one version; only a minimum above the maximum is refused.
  EXPECT_EQ(tls.min_version, TlsVersion::kTls13);
  EXPECT_EQ(tls.max_version, TlsVersion::kTls13);
  EXPECT_THAT(tls.cipher_suites,
              ElementsAre("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"));
  EXPECT_THAT(tls.curve_preferences, ElementsAre("X25519", "CurveP256"));
  // The default is true, so false can only have come from the file.
  EXPECT_FALSE(tls.prefer_server_cipher_suites);

  // Each client_auth_type by its name; a CA wherever one is asked for.
  const struct {
    const char* name;
    ClientAuth auth;
  } types[] = {
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
  };
  for (const auto& type : types) {
    // The CA line has to follow the type: NoClientCert is refused with a client_ca_file, and the
    // two verifying types are refused without one. For RequestClientCert the text thus ends in
    // "client_auth_type: RequestClientCert" and then "client_ca_file: ca.pem".
    const std::string ca = type.auth == ClientAuth::kNoClientCert
                               ? ""
                               : "  client_ca_file: ca.pem\n";
    // The first piece is made a std::string so that + joins text; two plain C strings cannot be
    // added.
    const absl::StatusOr<WebConfig> typed =
        ParseWebConfig(std::string("tls_server_config:\n  cert_file: a.pem\n"
                                   "  key_file: b.pem\n  client_auth_type: ") +
                           type.name + "\n" + ca,
                       ".");
    ASSERT_TRUE(typed.ok()) << type.name << ": " << typed.status();
    EXPECT_EQ(typed->tls_server.client_auth, type.auth) << type.name;
  }
}

// Feeds ParseWebConfig one faulty text at a time and expects an error that names the setting at
// fault. Settings that are unknown, unsupported or contradictory must fail the whole parse rather
// than be ignored, since a dropped setting could leave the endpoint less protected than its file
// says.
TEST(WebConfigTest, RefusesWhatItDoesNotCarryOut) {
  // Most TLS cases carry both cert_file and key_file, so that the error comes from the setting
  // under test and not from the missing pair. Near misses are told apart: TLS11 is a recognised
  // version that is too low, while 1.2 is no version name at all.
  struct Case {
    const char* text;
    // A fragment of the expected message, not all of it. The unclosed quote expects just "line ",
    // which shows that a syntax error reports its position without fixing the number or the YAML
    // library's wording.
    const char* says;
  } cases[] = {
      {"http_server_config:\n  http2: true\n",
       "http_server_config.http2: true is not supported"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: deny\n",
       "http_server_config.headers is not supported"},
      {"tls_server_config:\n  cert_file: a.pem\n",
       "needs both cert_file and key_file"},
      // A setting without the files would leave /metrics plain.
      {"tls_server_config:\n  client_auth_type: RequireAndVerifyClientCert\n"
       "  client_ca_file: ca.pem\n",
       "needs both cert_file and key_file"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: b.pem\n"
       "  cert: inline\n",
       "tls_server_config.cert is not supported"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: b.pem\n"
       "  client_auth_type: RequireAndVerifyClientCert\n",
       "RequireAndVerifyClientCert needs client_ca_file"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: b.pem\n"
       "  client_auth_type: VerifyClientCertIfGiven\n",
       "VerifyClientCertIfGiven needs client_ca_file"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: b.pem\n"
       "  client_ca_file: ca.pem\n",
       "client_auth_type NoClientCert asks for no client certificate"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: b.pem\n"
       "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.pem\n"
       "  client_allowed_sans: [a.example]\n",
       "client_allowed_sans needs client_auth_type RequireAndVerifyClientCert"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: b.pem\n"
       "  client_auth_type: requireandverifyclientcert\n",
       "client_auth_type is not a known type"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: b.pem\n"
       "  min_version: TLS11\n",
       "min_version TLS11 is below TLS 1.2"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: b.pem\n"
       "  max_version: TLS10\n",
       "max_version TLS10 is below TLS 1.2"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: b.pem\n"
       "  min_version: 1.2\n",
       "min_version is not one of TLS12, TLS13"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: b.pem\n"
       "  min_version: TLS13\n  max_version: TLS12\n",
       "min_version is above max_version"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: b.pem\n"
       "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
       "cipher_suites is not a list"},
      {"tls_server_config:\n  cert_file: a.pem\n  key_file: b.pem\n"
       "  prefer_server_cipher_suites: maybe\n",
       "prefer_server_cipher_suites is not true or false"},
      {"basic_auth_users:\n  admin: plain-password\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  admin: $1$abc$def\n", "not a bcrypt hash"},
      {"basic_auth_users: [admin]\n", "basic_auth_users is not a mapping"},
      {"basic_auth_users:\n  admin: [a, b]\n", "the hash of admin is not text"},
      {"- a\n- b\n", "the file is not a mapping"},
      {"basic_auth_users:\n  admin: \"unclosed\n", "line "},
  };
  for (const Case& c : cases) {
    const absl::StatusOr<WebConfig> config = ParseWebConfig(c.text, ".");
    // Ends the test at the first text that is wrongly accepted, and prints that text; later cases
    // are then not tried. A wrong message below only marks the case as failed and the loop goes
    // on.
    ASSERT_FALSE(config.ok()) << c.text;
    EXPECT_THAT(config.status().message(), HasSubstr(c.says)) << c.text;
  }
}

}  // namespace
}  // namespace monitor::sink
