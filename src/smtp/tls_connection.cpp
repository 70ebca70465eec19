#include "smtp/tls_connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "platform/socket.h"
#include "platform/trust_store.h"
#include "smtp/tcp_dial.h"

namespace monitor {
namespace {

// The platform's default suites, then the TLS 1.2 suites with RSA key
// exchange (names already present are not added twice).
constexpr char kCipherList[] =
    "DEFAULT:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:"
    "AES128-SHA:AES256-SHA";

constexpr size_t kChunk = 16 * 1024;

// Why OpenSSL gave up, as one line.
std::string OpenSslFailure(SSL* ssl, int ssl_error) {
  if (ssl != nullptr) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return absl::StrCat("certificate verify failed: ",
                          X509_verify_cert_error_string(verify));
    }
  }
  if (const unsigned long e = ERR_peek_last_error(); e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason != nullptr) return reason;
    char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    return text;
  }
  return absl::StrCat("TLS error ", ssl_error);
}

}  // namespace

struct TlsConnection::State {
  explicit State(platform::TcpSocket s) : socket(std::move(s)) {}

  platform::TcpSocket socket;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // records received, owned by ssl
  BIO* out = nullptr;  // records to send, owned by ssl
  std::string outbox;  // taken from `out`, not yet accepted by the socket
  absl::Status broken;
  bool handshake_done = false;
  bool fatal = false;  // no close alert may be sent
  bool closed = false;

  ~State() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  // Hands every pending record to the socket.
  absl::Status Flush(absl::Time deadline) {
    char chunk[kChunk];
    for (;;) {
      if (outbox.empty()) {
        const int n = BIO_read(out, chunk, sizeof(chunk));
        if (n <= 0) return absl::OkStatus();
        outbox.assign(chunk, static_cast<size_t>(n));
      }
      const absl::StatusOr<size_t> n = socket.Send(outbox);
      if (!n.ok()) {
        fatal = true;
        return n.status();
      }
      if (*n > 0) {
        outbox.erase(0, *n);
        continue;
      }
      if (absl::Status s = socket.WaitWritable(deadline); !s.ok()) return s;
    }
  }

  // Moves what the socket has next into `in`, waiting for it if need be.
  absl::Status Fill(absl::Time deadline) {
    char chunk[kChunk];
    for (;;) {
      const absl::StatusOr<std::optional<size_t>> n =
          socket.Receive(chunk, sizeof(chunk));
      if (!n.ok()) {
        fatal = true;
        return n.status();
      }
      if (n->has_value() && **n > 0) {
        BIO_write(in, chunk, static_cast<int>(**n));
        return absl::OkStatus();
      }
      if (n->has_value()) {
        fatal = true;
        return absl::UnavailableError("connection closed by the server");
      }
      if (absl::Status s = socket.WaitReadable(deadline); !s.ok()) return s;
    }
  }

  absl::Status Handshake(absl::Time deadline) {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl);
      const int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      std::string failure;
      if (r != 1 && error != SSL_ERROR_WANT_READ) {
        failure = OpenSslFailure(ssl, error);
        fatal = true;
      }
      // Handshake records, or the alert that tells the server why we stop.
      const absl::Status sent = Flush(deadline);
      if (!failure.empty()) return absl::UnavailableError(failure);
      if (!sent.ok()) return sent;
      if (r == 1) {
        handshake_done = true;
        return absl::OkStatus();
      }
      if (absl::Status s = Fill(deadline); !s.ok()) return s;
    }
  }

  absl::Status Fail(absl::Status status) {
    if (broken.ok()) broken = status;
    return status;
  }
};

TlsConnection::TlsConnection(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

TlsConnection::~TlsConnection() { Close(); }

absl::StatusOr<std::unique_ptr<TlsConnection>> TlsConnection::Open(
    const std::string& host, const std::string& port,
    absl::Duration connect_limit, absl::Duration handshake_limit) {
  absl::StatusOr<platform::TcpSocket> socket =
      DialTcp(host, port, connect_limit);
  if (!socket.ok()) return socket.status();
  auto state = std::make_unique<State>(*std::move(socket));

  const std::string where = "TLS handshake with " + HostPort(host, port);
  ERR_clear_error();
  state->ctx = SSL_CTX_new(TLS_client_method());
  if (state->ctx == nullptr) {
    return absl::InternalError(
        absl::StrCat(where, ": ", OpenSslFailure(nullptr, 0)));
  }
  SSL_CTX_set_min_proto_version(state->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(state->ctx, SSL_VERIFY_PEER, nullptr);
  // Honours SSL_CERT_FILE and SSL_CERT_DIR. Without a usable store every
  // certificate fails verification, which is the safe outcome.
  if (absl::Status trust =
          platform::LoadSystemTrust(SSL_CTX_get_cert_store(state->ctx));
      !trust.ok()) {
    return absl::UnavailableError(absl::StrCat(where, ": ", trust.message()));
  }
  SSL_CTX_set_cipher_list(state->ctx, kCipherList);
  state->ssl = SSL_new(state->ctx);
  state->in = BIO_new(BIO_s_mem());
  state->out = BIO_new(BIO_s_mem());
  if (state->ssl == nullptr || state->in == nullptr || state->out == nullptr) {
    BIO_free(state->in);
    BIO_free(state->out);
    state->in = state->out = nullptr;
    return absl::InternalError(
        absl::StrCat(where, ": ", OpenSslFailure(nullptr, 0)));
  }
  // An empty input buffer means "wait for more", not end of stream.
  BIO_set_mem_eof_return(state->in, -1);
  SSL_set_bio(state->ssl, state->in, state->out);
  SSL_set_connect_state(state->ssl);

  X509_VERIFY_PARAM* param = SSL_get0_param(state->ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    // A name: sent as SNI and matched against the certificate's names.
    X509_VERIFY_PARAM_set_hostflags(param,
                                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
        SSL_set_tlsext_host_name(state->ssl, host.c_str()) != 1) {
      return absl::InvalidArgumentError(
          absl::StrCat(where, ": unusable server name"));
    }
  }
  // On Windows, the system may finish a chain that OpenSSL cannot.
  if (absl::Status fallback =
          platform::AddSystemChainFallback(state->ctx, host);
      !fallback.ok()) {
    return absl::InternalError(absl::StrCat(where, ": ", fallback.message()));
  }

  absl::Status done = state->Handshake(absl::Now() + handshake_limit);
  if (absl::IsDeadlineExceeded(done)) {
    return absl::DeadlineExceededError(absl::StrCat(
        where, ": timed out after ", absl::FormatDuration(handshake_limit)));
  }
  if (!done.ok()) {
    return absl::UnavailableError(absl::StrCat(where, ": ", done.message()));
  }
  return std::unique_ptr<TlsConnection>(new TlsConnection(std::move(state)));
}

absl::Status TlsConnection::Write(std::string_view data, absl::Time deadline) {
  State& s = *state_;
  if (!s.broken.ok()) return s.broken;
  if (!data.empty()) {
    ERR_clear_error();
    // The output buffer is memory: the whole text is taken at once.
    const int r = SSL_write(s.ssl, data.data(), static_cast<int>(data.size()));
    if (r <= 0) {
      s.fatal = true;
      return s.Fail(absl::UnavailableError(
          OpenSslFailure(nullptr, SSL_get_error(s.ssl, r))));
    }
  }
  return s.Fail(s.Flush(deadline));
}

absl::Status TlsConnection::Read(std::string& out, absl::Time deadline) {
  State& s = *state_;
  if (!s.broken.ok()) return s.broken;
  char chunk[kChunk];
  for (;;) {
    ERR_clear_error();
    const int r = SSL_read(s.ssl, chunk, sizeof(chunk));
    if (r > 0) {
      out.append(chunk, static_cast<size_t>(r));
      return absl::OkStatus();
    }
    const int error = SSL_get_error(s.ssl, r);
    if (error == SSL_ERROR_WANT_READ) {
      // TLS 1.3 may have something to answer first (a key update).
      if (absl::Status f = s.Flush(deadline); !f.ok()) return s.Fail(f);
      if (absl::Status f = s.Fill(deadline); !f.ok()) return s.Fail(f);
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      return s.Fail(absl::UnavailableError("connection closed by the server"));
    }
    s.fatal = true;
    return s.Fail(absl::UnavailableError(OpenSslFailure(nullptr, error)));
  }
}

void TlsConnection::Close() {
  State& s = *state_;
  if (s.closed) return;
  s.closed = true;
  if (s.handshake_done && !s.fatal) {
    // Best effort: one attempt to send the close alert, no waiting.
    if (SSL_shutdown(s.ssl) >= 0) s.Flush(absl::Now()).IgnoreError();
  }
  s.socket.Close();
  s.Fail(absl::FailedPreconditionError("connection closed")).IgnoreError();
}

}  // namespace monitor
