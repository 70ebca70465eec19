// The web configuration of /metrics: what the file may hold, and logins
// checked against bcrypt hashes.
#include "web_config.h"

#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace monitor::sink {
namespace {

using ::testing::HasSubstr;

// A bcrypt hash of `password` at the lowest cost, as htpasswd -B would make.
std::string Bcrypt(const std::string& password) {
  // Returns "" when salting or hashing fails, which the caller catches by checking the prefix.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  // With no random bytes passed in, the library draws its own, so the hash differs from run to run
  // and tests cannot compare it with a fixed text.
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) {
    return "";
  }
  // The result points into `data`, so it has to be copied into the returned string before the
  // function ends.
  const char* hash = crypt_r(password.c_str(), salt, &data);
  return hash != nullptr ? hash : "";
}

TEST(WebConfigTest, ReadsLoginsAndTheTlsFilesAgainstTheFilesFolder) {
  const std::string hash = Bcrypt("s3cret");
  // Stops here if the platform's crypt cannot make bcrypt hashes, instead of failing later with a
  // confusing parse error.
  ASSERT_THAT(hash, ::testing::StartsWith("$2b$04$"));
  const absl::StatusOr<WebConfig> config = ParseWebConfig(
      "tls_server_config:\n"
      "  cert_file: certs/server.pem\n"
      "  key_file: /etc/ssl/key.pem\n"
      "basic_auth_users:\n"
      "  prometheus: " + hash + "\n",
      "/etc/monitor-sink");
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_TRUE(config->tls());
  // A relative path is resolved against the folder passed as the second argument; the absolute key
  // path stays as it is.
  EXPECT_EQ(config->cert_file, "/etc/monitor-sink/certs/server.pem");
  EXPECT_EQ(config->key_file, "/etc/ssl/key.pem");
  EXPECT_TRUE(PasswordMatches(*config, "prometheus", "s3cret"));
  // The password must match to the last character, a trailing space included.
  EXPECT_FALSE(PasswordMatches(*config, "prometheus", "s3cret "));
  EXPECT_FALSE(PasswordMatches(*config, "prometheus", ""));
  EXPECT_FALSE(PasswordMatches(*config, "someone", "s3cret"));

  // An empty file is valid and means neither TLS nor logins.
  const absl::StatusOr<WebConfig> empty = ParseWebConfig("", ".");
  ASSERT_TRUE(empty.ok()) << empty.status();
  EXPECT_FALSE(empty->tls());
  EXPECT_TRUE(empty->users.empty());
}

TEST(WebConfigTest, RefusesWhatItDoesNotCarryOut) {
  // Settings that are not supported are errors, not silently ignored: someone asking for client
  // certificates must not get a server without that check. `says` is a part of the expected
  // message; the unclosed quote only has to yield a message that names a line. The $1$ entry is a
  // crypt hash of another scheme, so looking like a hash is not enough.
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"http_server_config:\n  http2: true\n", "http_server_config is not supported"},
      {"tls_server_config:\n  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config.client_auth_type is not supported"},
      {"tls_server_config:\n  cert_file: a.pem\n", "needs both cert_file and key_file"},
      {"basic_auth_users:\n  admin: plain-password\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  admin: $1$abc$def\n", "not a bcrypt hash"},
      {"basic_auth_users: [admin]\n", "basic_auth_users is not a mapping"},
      {"basic_auth_users:\n  admin: [a, b]\n", "the hash of admin is not text"},
      {"- a\n- b\n", "the file is not a mapping"},
      {"basic_auth_users:\n  admin: \"unclosed\n", "line "},
  };
  for (const Case& c : cases) {
    const absl::StatusOr<WebConfig> config = ParseWebConfig(c.text, ".");
    ASSERT_FALSE(config.ok()) << c.text;
    EXPECT_THAT(config.status().message(), HasSubstr(c.says)) << c.text;
  }
}

}  // namespace
}  // namespace monitor::sink
