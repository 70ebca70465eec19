// The HTTP probe: one GET request, answered with the body of a 200 response.
#ifndef MONITOR_CHECKS_HTTP_PROBE_H_
#define MONITOR_CHECKS_HTTP_PROBE_H_

#include <string>

#include "absl/status/statusor.h"

namespace monitor {

// Fetches `uri` (http or https) with a GET request and returns the complete
// body of the final response, byte for byte, when its status is exactly 200.
//
// The whole exchange (connect, TLS handshake, redirects, body) is bounded by
// 10 seconds. Redirects are followed until ten responses in a row have been
// redirects. Proxy settings come from the environment; server certificates
// are verified against the system trust store, which SSL_CERT_FILE and
// SSL_CERT_DIR replace when set. No request headers are added.
//
// On failure returns an error whose message is one line:
//   - "请求失败，状态码：404" (any status other than 200; the body is not
//   read);
//   - the HTTP client's own text for a transport failure or a failed body
//     read, such as a timeout while the body still arrives. A partly read
//     body is never returned.
// Keeps no state between calls; safe for concurrent use.
absl::StatusOr<std::string> Get(const std::string& uri);

}  // namespace monitor

#endif  // MONITOR_CHECKS_HTTP_PROBE_H_
