// The system's trusted root certificates, for the TLS clients that verify
// their peer (the mail client, the HTTP probe). SSL_CERT_FILE and
// SSL_CERT_DIR, when set and not empty, take their place, as they do for
// OpenSSL itself. On Linux the system's roots are OpenSSL's default verify
// paths; on Windows they are the ROOT system store, which OpenSSL does not
// read (its compiled-in directories mean nothing there). One implementation
// per OS: linux/trust_store_openssl.cpp, windows/trust_store_win32.cpp.
// On Windows the system's own verifier also has the last word on chains
// that OpenSSL cannot complete (AddSystemChainFallback).
#ifndef MONITOR_PLATFORM_TRUST_STORE_H_
#define MONITOR_PLATFORM_TRUST_STORE_H_

#include <openssl/types.h>

#include <string>

#include "absl/status/status.h"

namespace monitor::platform {

// Where a client that is not OpenSSL's own store (libcurl) finds the roots.
struct TrustSettings {
  std::string ca_file;  // SSL_CERT_FILE, when set and not empty
  std::string ca_dir;   // SSL_CERT_DIR, when set and not empty
  // Neither is set, and the roots are in the system's own store, which the
  // client must be told to read (libcurl: CURLSSLOPT_NATIVE_CA). False where
  // the client's defaults are the system's roots.
  bool system_store = false;
  // The client's compiled-in locations must be cleared, not just added to:
  // on Windows they are paths of the machine the library was built on
  // (such as C:\etc\ssl\certs), which any user may be able to create.
  bool clear_builtin_locations = false;
  // The system has a verifier of its own that AddSystemChainFallback lets
  // decide what OpenSSL could not: on Windows when the roots are the
  // system's (not the variables').
  bool system_chains = false;
};

TrustSettings SystemTrust();

// Adds the roots that SystemTrust describes to `store`: the variables'
// file and directory when set, else the system's roots. A file or directory
// that cannot be read leaves them out, so that verification fails; a system
// store that cannot be opened is an error.
absl::Status LoadSystemTrust(X509_STORE* store);

// Where SystemTrust().system_chains, lets the system decide a server
// certificate that `ctx`'s own verification refuses only because OpenSSL
// cannot build its chain to a root it has (an unknown issuer, a self-signed
// certificate it does not trust). Windows installs many roots only when a
// chain needs them and finishes chains with intermediates from its own
// stores, so a healthy server may send a chain that only Windows can
// complete. The certificate is then accepted only when the system builds
// the chain to a root it trusts for server authentication, its TLS server
// policy accepts it for `host` (a name, or an IP address without brackets,
// the name or address the client connects to), and OpenSSL's own checks
// hold on the chain the system built, `host` included. Any other refusal
// stands, and a refused certificate keeps OpenSSL's reason, or the reason
// OpenSSL gives for the completed chain (an expired certificate, a name
// mismatch). Elsewhere this does nothing: OpenSSL's verdict stands. Errors
// only when `ctx` cannot be given the callback.
absl::Status AddSystemChainFallback(SSL_CTX* ctx, const std::string& host);

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_TRUST_STORE_H_
