// windows.h first: wincrypt.h builds on its types.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/trust_store.h"
#include "platform/windows/win_api.h"

namespace monitor::platform {
namespace {

// A root the system restricts to other uses (code signing, mail) does not
// vouch for a server: only those without usages or with server
// authentication among them.
bool TrustedForServers(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) {
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  std::vector<unsigned char> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) {
    // No list at all means every use; an empty list means none.
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i],
                    szOID_PKIX_KP_SERVER_AUTH) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

TrustSettings SystemTrust() {
  TrustSettings settings;
  settings.ca_file = EnvironmentVariable("SSL_CERT_FILE").value_or("");
  settings.ca_dir = EnvironmentVariable("SSL_CERT_DIR").value_or("");
  settings.system_store = settings.ca_file.empty() && settings.ca_dir.empty();
  settings.clear_builtin_locations = true;
  return settings;
}

absl::Status LoadSystemTrust(X509_STORE* store) {
  const TrustSettings settings = SystemTrust();
  if (!settings.system_store) {
    // Only what the variables name: OpenSSL's compiled-in directories are
    // build-machine paths here.
    if (!settings.ca_file.empty()) {
      X509_STORE_load_file(store, settings.ca_file.c_str());
    }
    if (!settings.ca_dir.empty()) {
      X509_STORE_load_path(store, settings.ca_dir.c_str());
    }
    ERR_clear_error();
    return absl::OkStatus();
  }
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) {
    return win::Win32Error(GetLastError(),
                           "cannot open the system's trusted roots: ");
  }
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    if (!TrustedForServers(cert)) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, cert->cbCertEncoded);
    if (x509 == nullptr) continue;     // one OpenSSL cannot read is skipped
    X509_STORE_add_cert(store, x509);  // takes its own reference
    X509_free(x509);
  }
  CertCloseStore(roots, 0);
  // Duplicates and unreadable certificates leave errors behind.
  ERR_clear_error();
  return absl::OkStatus();
}

}  // namespace monitor::platform
