// The TLS of /metrics as OpenSSL carries out a web configuration's
// tls_server_config (web_config.h): the certificate chain and its key, the
// TLS versions, the client certificates asked for and how they are checked
// (against client_ca_file, with the certificate's purpose; the names of
// client_allowed_sans on the checked leaf), the TLS 1.2 cipher suites by
// their IANA names, in the given order of preference when
// prefer_server_cipher_suites holds, and the only key exchange groups taken.
// Renegotiation and compression are off.
#ifndef MONITOR_TOOLS_MONITOR_SINK_METRICS_TLS_H_
#define MONITOR_TOOLS_MONITOR_SINK_METRICS_TLS_H_

#include <openssl/ssl.h>

#include "absl/status/status.h"
#include "web_config.h"

namespace monitor::sink {

// Sets up `ctx` (new, for a server) as `tls` says. Fails, naming the key,
// on a file that cannot be read, a key that is encrypted or does not match
// the certificate, or a suite or curve that OpenSSL does not offer here.
// `tls` must outlive `ctx`: the check of client_allowed_sans reads it.
absl::Status ConfigureServerTls(const TlsServerConfig& tls, SSL_CTX& ctx);

}  // namespace monitor::sink

#endif  // MONITOR_TOOLS_MONITOR_SINK_METRICS_TLS_H_
