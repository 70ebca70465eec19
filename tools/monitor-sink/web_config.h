// The web configuration of monitor-sink's /metrics, in the file format
// Prometheus exporters share:
//
//   tls_server_config:
//     cert_file: server.pem      # relative paths: against the file's folder
//     key_file: server-key.pem
//   basic_auth_users:
//     prometheus: $2y$10$...     # bcrypt hashes only
//
// Any other key is refused rather than ignored, so that a setting the sink
// does not carry out (client certificates, say) is never taken as in force.
// tls_server_config is read so that the sink can refuse it: its web server
// cannot do TLS here (monitor-sink's main.cpp says why).
#ifndef MONITOR_TOOLS_MONITOR_SINK_WEB_CONFIG_H_
#define MONITOR_TOOLS_MONITOR_SINK_WEB_CONFIG_H_

#include <map>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace monitor::sink {

struct WebConfig {
  std::string cert_file;  // both empty: plain HTTP
  std::string key_file;
  std::map<std::string, std::string> users;  // name → bcrypt hash

  bool tls() const { return !cert_file.empty(); }
};

// Reads and checks the file: YAML, known keys only, both TLS files named
// when either is, every hash a bcrypt one ($2a$, $2b$, $2y$).
absl::StatusOr<WebConfig> LoadWebConfig(const std::string& path);

// The same from text; `dir` is where relative paths are taken from.
absl::StatusOr<WebConfig> ParseWebConfig(std::string_view text,
                                         const std::string& dir);

// Whether `user` is listed and `password` matches its hash.
bool PasswordMatches(const WebConfig& config, const std::string& user,
                     const std::string& password);

}  // namespace monitor::sink

#endif  // MONITOR_TOOLS_MONITOR_SINK_WEB_CONFIG_H_
