#include <openssl/x509_vfy.h>

#include "platform/fs.h"
#include "platform/trust_store.h"

namespace monitor::platform {

TrustSettings SystemTrust() {
  TrustSettings settings;
  settings.ca_file = EnvironmentVariable("SSL_CERT_FILE").value_or("");
  settings.ca_dir = EnvironmentVariable("SSL_CERT_DIR").value_or("");
  return settings;
}

absl::Status LoadSystemTrust(X509_STORE* store) {
  // OpenSSL's defaults are the system's roots here, and they honour the
  // variables by themselves.
  X509_STORE_set_default_paths(store);
  return absl::OkStatus();
}

// OpenSSL's store is the system's here: there is nothing else to ask.
absl::Status AddSystemChainFallback(SSL_CTX*, const std::string&) {
  return absl::OkStatus();
}

}  // namespace monitor::platform
