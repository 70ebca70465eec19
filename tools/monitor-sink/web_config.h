// The web configuration of monitor-sink's /metrics, in the file format
// Prometheus exporters share:
//
//   tls_server_config:
//     cert_file: server.pem      # relative paths: against the file's folder
//     key_file: server-key.pem
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients-ca.pem
//     client_allowed_sans: [prometheus.example.net]
//     min_version: TLS12         # TLS12 or TLS13; TLS12 by default
//     max_version: TLS13
//     cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]  # TLS 1.2
//     curve_preferences: [X25519, CurveP256]
//     prefer_server_cipher_suites: true
//   http_server_config:
//     http2: false               # HTTP/1.1 only
//   basic_auth_users:
//     prometheus: $2y$10$...     # bcrypt hashes only
//
// Any other key or value is refused rather than ignored, so that a setting
// the sink does not carry out is never taken as in force: a TLS version
// below 1.2, client_ca_file with NoClientCert, client_allowed_sans without
// RequireAndVerifyClientCert, http2: true, response headers. What OpenSSL
// is told (metrics_tls.h) checks the files and the names of suites.
#ifndef MONITOR_TOOLS_MONITOR_SINK_WEB_CONFIG_H_
#define MONITOR_TOOLS_MONITOR_SINK_WEB_CONFIG_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace monitor::sink {

// client_auth_type, as the format names them.
enum class ClientAuth {
  kNoClientCert,                // none asked for
  kRequestClientCert,           // asked for, neither required nor checked
  kRequireAnyClientCert,        // required, not checked against a CA
  kVerifyClientCertIfGiven,     // checked against client_ca_file if given
  kRequireAndVerifyClientCert,  // required and checked
};

// TLS versions as on the wire (and as OpenSSL numbers them).
enum class TlsVersion { kTls12 = 0x0303, kTls13 = 0x0304 };

struct TlsServerConfig {
  std::string cert_file;  // both empty: plain HTTP
  std::string key_file;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::string client_ca_file;
  // The client certificate must name one of these (a DNS name, email
  // address, IP address or URI of its subject alternative names).
  std::vector<std::string> client_allowed_sans;
  TlsVersion min_version = TlsVersion::kTls12;
  TlsVersion max_version = TlsVersion::kTls13;
  std::vector<std::string> cipher_suites;      // IANA names; empty: OpenSSL's
  std::vector<std::string> curve_preferences;  // CurveP256, ..., X25519
  bool prefer_server_cipher_suites = true;
};

struct WebConfig {
  TlsServerConfig tls_server;
  std::map<std::string, std::string> users;  // name → bcrypt hash

  bool tls() const { return !tls_server.cert_file.empty(); }
};

// Reads and checks the file: YAML, known keys and values only, both TLS
// files named when either is or when any other TLS setting is given, a CA
// exactly where client_auth_type checks certificates, every hash a bcrypt
// one ($2a$, $2b$, $2y$).
absl::StatusOr<WebConfig> LoadWebConfig(const std::string& path);

// The same from text; `dir` is where relative paths are taken from.
absl::StatusOr<WebConfig> ParseWebConfig(std::string_view text,
                                         const std::string& dir);

// Whether `user` is listed and `password` matches its hash. An unknown user
// costs as much as a wrong password, so that the time taken does not tell
// which names exist.
bool PasswordMatches(const WebConfig& config, const std::string& user,
                     const std::string& password);

}  // namespace monitor::sink

#endif  // MONITOR_TOOLS_MONITOR_SINK_WEB_CONFIG_H_
