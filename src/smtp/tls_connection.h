// A TCP connection that speaks TLS from its first byte, as the mail client
// needs it: the server's certificate verified against the system's trusted
// roots for the server's name, TLS 1.2 at least, and every wait bounded.
//
// The socket is non-blocking and all TLS records pass through memory
// buffers, so that each step can be given a deadline instead of hanging on a
// silent peer.
#ifndef MONITOR_SMTP_TLS_CONNECTION_H_
#define MONITOR_SMTP_TLS_CONNECTION_H_

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace monitor {

class TlsConnection {
 public:
  // Connects to `host` (a name or an IP address, without brackets) on `port`
  // within `connect_limit`, then runs the TLS client handshake within
  // `handshake_limit`. The certificate must verify against the system's
  // trusted roots (platform/trust_store.h: SSL_CERT_FILE and SSL_CERT_DIR
  // replace them when set) for `host`, checked as an IP address when it is
  // one; a name is also sent as SNI. On Windows a chain that OpenSSL cannot
  // complete is left to the system (AddSystemChainFallback). Besides the
  // default cipher suites, the TLS 1.2 suites with RSA key exchange are
  // offered. The connect step is DialTcp's (name resolution included in its
  // limit). Errors are one line saying which step failed.
  static absl::StatusOr<std::unique_ptr<TlsConnection>> Open(
      const std::string& host, const std::string& port,
      absl::Duration connect_limit, absl::Duration handshake_limit);

  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Sends all of `data` before `deadline`.
  absl::Status Write(std::string_view data, absl::Time deadline);

  // Appends to `out` what arrives next, at least one byte, waiting until
  // `deadline` at most. A peer that closed the connection is an error.
  absl::Status Read(std::string& out, absl::Time deadline);

  // Sends the TLS close alert without waiting and closes the socket. Once
  // closed, or after any failed Write or Read, every Write and Read fails
  // at once with the first error. Called by the destructor.
  void Close();

 private:
  struct State;
  explicit TlsConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace monitor

#endif  // MONITOR_SMTP_TLS_CONNECTION_H_
