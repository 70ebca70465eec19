// windows.h first: wincrypt.h builds on its types. The chain parameters'
// later fields hold the time limit of the system's downloads.
// clang-format off
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/trust_store.h"
#include "platform/windows/win_api.h"
#include "platform/windows/win_text.h"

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

// What the system's chain engine may download for a chain (a missing
// intermediate, a root installed on demand) must not hold a handshake up
// for long.
constexpr DWORD kDownloadLimitMs = 5000;

struct Closer {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
  void operator()(PCCERT_CONTEXT cert) const {
    CertFreeCertificateContext(cert);
  }
  void operator()(PCCERT_CHAIN_CONTEXT chain) const {
    CertFreeCertificateChain(chain);
  }
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
  void operator()(STACK_OF(X509) * certs) const {
    sk_X509_pop_free(certs, X509_free);
  }
};
using StorePtr = std::unique_ptr<void, Closer>;
using CertPtr = std::unique_ptr<const CERT_CONTEXT, Closer>;
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, Closer>;
using X509StorePtr = std::unique_ptr<X509_STORE, Closer>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Closer>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Closer>;

// OpenSSL could not build the chain to a root it has; it has decided
// nothing else yet (names, dates and usages are checked on a built chain).
bool ChainIncomplete(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return true;
    default:
      return false;
  }
}

bool IsIpAddress(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  const bool is_ip = ip != nullptr;
  ASN1_OCTET_STRING_free(ip);
  return is_ip;
}

// Adds `cert` to a CryptoAPI store; the added context when `added`.
bool AddToStore(HCERTSTORE store, X509* cert, PCCERT_CONTEXT* added) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return false;
  const BOOL ok = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, der, static_cast<DWORD>(size),
      CERT_STORE_ADD_USE_EXISTING, added);
  OPENSSL_free(der);
  return ok;
}

X509* ToX509(PCCERT_CONTEXT cert) {
  const unsigned char* der = cert->pbCertEncoded;
  return d2i_X509(nullptr, &der, cert->cbCertEncoded);
}

// The chain the system builds for the certificate `ctx` verifies, from the
// certificates the server sent and the system's own stores (and what it may
// download), for server authentication. Null when it builds none.
ChainPtr SystemChain(X509_STORE_CTX* ctx) {
  StorePtr sent(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!sent) return nullptr;
  PCCERT_CONTEXT added = nullptr;
  if (!AddToStore(sent.get(), X509_STORE_CTX_get0_cert(ctx), &added)) {
    return nullptr;
  }
  CertPtr leaf(added);
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; i < sk_X509_num(untrusted); ++i) {
    AddToStore(sent.get(), sk_X509_value(untrusted, i), nullptr);
  }
  LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
  para.dwUrlRetrievalTimeout = kDownloadLimitMs;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf.get(), nullptr, sent.get(), &para,
                               0, nullptr, &chain)) {
    return nullptr;
  }
  return ChainPtr(chain);
}

// The chain reaches a root the system trusts. Other faults (a date, a
// usage) may remain.
bool ReachesTrustedRoot(PCCERT_CHAIN_CONTEXT chain) {
  return chain->cChain > 0 && chain->rgpChain[0]->cElement > 0 &&
         (chain->TrustStatus.dwErrorStatus &
          (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT |
           CERT_TRUST_IS_CYCLIC)) == 0;
}

// The system's TLS server policy. An IP address is left to OpenSSL's check:
// the policy matches only DNS names under wine, and versions of Windows
// differ on addresses.
bool SystemPolicyAccepts(PCCERT_CHAIN_CONTEXT chain, const std::string& host) {
  std::wstring name;
  if (!IsIpAddress(host)) {
    const std::u16string utf16 = win::Utf8ToUtf16(host);
    name.assign(utf16.begin(), utf16.end());
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.empty() ? nullptr : name.data();
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof(para);
  para.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para,
                                          &status) &&
         status.dwError == 0;
}

// OpenSSL's checks, with `ctx`'s parameters and `host`, on the chain the
// system built, its root as the one trusted root. Fills `ctx`'s result:
// true with X509_V_OK, else false with OpenSSL's reason. A chain that passes
// becomes `ctx`'s verified chain when `adopt`.
bool OpenSslAcceptsChain(X509_STORE_CTX* ctx, PCCERT_CHAIN_CONTEXT chain,
                         const std::string& host, bool adopt) {
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  X509StorePtr root_store(X509_STORE_new());
  X509StackPtr intermediates(sk_X509_new_null());
  X509StoreCtxPtr check(X509_STORE_CTX_new());
  if (!root_store || !intermediates || !check) return false;
  for (DWORD i = 0; i < simple->cElement; ++i) {
    X509* cert = ToX509(simple->rgpElement[i]->pCertContext);
    if (cert == nullptr) return false;
    if (i + 1 == simple->cElement) {
      X509_STORE_add_cert(root_store.get(), cert);
      X509_free(cert);
    } else if (!sk_X509_push(intermediates.get(), cert)) {
      X509_free(cert);
      return false;
    }
  }
  if (X509_STORE_CTX_init(check.get(), root_store.get(),
                          X509_STORE_CTX_get0_cert(ctx),
                          intermediates.get()) != 1) {
    return false;
  }
  // The client's purpose, depth and flags; the name it connects to, also
  // where the client checks it itself after the handshake (libcurl).
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check.get());
  X509_VERIFY_PARAM_set1(param, X509_STORE_CTX_get0_param(ctx));
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    X509_VERIFY_PARAM_set_hostflags(param,
                                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return false;
    }
  }
  const bool ok = X509_verify_cert(check.get()) == 1;
  X509_STORE_CTX_set_error(ctx, X509_STORE_CTX_get_error(check.get()));
  X509_STORE_CTX_set_error_depth(ctx,
                                 X509_STORE_CTX_get_error_depth(check.get()));
  X509_STORE_CTX_set_current_cert(ctx,
                                  X509_STORE_CTX_get_current_cert(check.get()));
  if (ok && adopt) {
    X509_STORE_CTX_set0_verified_chain(ctx,
                                       X509_STORE_CTX_get1_chain(check.get()));
  }
  return ok;
}

// The certificate verification of an SSL_CTX that has the fallback: OpenSSL
// first, the system for a chain OpenSSL cannot complete. `arg` is the host.
int VerifyWithSystemFallback(X509_STORE_CTX* ctx, void* arg) {
  // Only 1 or 0: a negative answer would have OpenSSL retry later.
  const int verdict = X509_verify_cert(ctx);
  if (verdict > 0) return 1;
  if (verdict < 0 || !ChainIncomplete(X509_STORE_CTX_get_error(ctx))) {
    return 0;
  }
  const std::string& host = *static_cast<const std::string*>(arg);
  const int openssl_reason = X509_STORE_CTX_get_error(ctx);
  const int openssl_depth = X509_STORE_CTX_get_error_depth(ctx);
  X509* openssl_cert = X509_STORE_CTX_get_current_cert(ctx);
  ChainPtr chain = SystemChain(ctx);
  if (chain && ReachesTrustedRoot(chain.get())) {
    const bool system_ok =
        chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR &&
        SystemPolicyAccepts(chain.get(), host);
    // OpenSSL's checks run also where the system refuses, for their
    // reason: "certificate has expired" says more than the unknown issuer.
    if (OpenSslAcceptsChain(ctx, chain.get(), host, system_ok)) {
      if (system_ok) return 1;
    } else if (X509_STORE_CTX_get_error(ctx) != X509_V_OK) {
      return 0;
    }
  }
  X509_STORE_CTX_set_error(ctx, openssl_reason);
  X509_STORE_CTX_set_error_depth(ctx, openssl_depth);
  X509_STORE_CTX_set_current_cert(ctx, openssl_cert);
  return 0;
}

// The host of an SSL_CTX with the fallback, freed with it.
int HostIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* host, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(host);
      });
  return index;
}

}  // namespace

TrustSettings SystemTrust() {
  TrustSettings settings;
  settings.ca_file = EnvironmentVariable("SSL_CERT_FILE").value_or("");
  settings.ca_dir = EnvironmentVariable("SSL_CERT_DIR").value_or("");
  settings.system_store = settings.ca_file.empty() && settings.ca_dir.empty();
  settings.clear_builtin_locations = true;
  settings.system_chains = settings.system_store;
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

absl::Status AddSystemChainFallback(SSL_CTX* ctx, const std::string& host) {
  // Roots named by the variables are all the client may trust.
  if (!SystemTrust().system_chains) return absl::OkStatus();
  const int index = HostIndex();
  auto owned = std::make_unique<std::string>(host);
  if (index < 0) {
    return absl::InternalError("cannot attach the host to the TLS context");
  }
  delete static_cast<std::string*>(SSL_CTX_get_ex_data(ctx, index));
  if (SSL_CTX_set_ex_data(ctx, index, owned.get()) != 1) {
    SSL_CTX_set_ex_data(ctx, index, nullptr);
    return absl::InternalError("cannot attach the host to the TLS context");
  }
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyWithSystemFallback,
                                   owned.release());
  return absl::OkStatus();
}

}  // namespace monitor::platform
