/*
 * Applies a parsed TLS configuration to an OpenSSL server context and turns OpenSSL's failures
 * into statuses that name the setting at fault. ConfigureServerTls does the work in a fixed order:
 * protocol versions, certificate, key, client checks, then cipher suites and curves through their
 * helpers. The order matters, because the key is compared with the loaded certificate and the
 * suites are tested against the versions already set. Most of the code runs once at setup; the
 * verification callbacks run later, during handshakes, and VerifyWithAllowedSans then reads the
 * list of names from the caller's configuration.
 */
#include "metrics_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace monitor::sink {
namespace {

// ConfigureServerTls casts the enum straight to OpenSSL's version numbers, so the values must
// agree.
static_assert(static_cast<int>(TlsVersion::kTls12) == TLS1_2_VERSION);
static_assert(static_cast<int>(TlsVersion::kTls13) == TLS1_3_VERSION);

// The reason of the oldest error OpenSSL queued (the one that started it),
// and the queue emptied.
std::string OpenSslReason() {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

absl::Status Refused(const std::string& what, const std::string& why) {
  return absl::InvalidArgumentError("tls_server_config." + what + ": " + why);
}

// An encrypted key has no one to ask for its password: it fails instead of
// prompting on a terminal.
int NoPassword(char*, int, int, void*) { return 0; }

// Request and RequireAny take a certificate without checking it.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

// Uses the stored length instead of looking for a terminator, so a name with a NUL byte inside
// stays whole and does not equal its front part.
std::string Ia5(const ASN1_IA5STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// An IP address of a certificate as text (an IPv4 address mapped into IPv6
// as IPv4).
std::string IpText(const ASN1_OCTET_STRING* s) {
  const unsigned char* p = ASN1_STRING_get0_data(s);
  const int n = ASN1_STRING_length(s);
  char text[INET6_ADDRSTRLEN] = {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                                0, 0, 0, 0, 0xff, 0xff};
  if (n == 16 && std::equal(kMapped, kMapped + 12, p)) {
    inet_ntop(AF_INET, p + 12, text, sizeof text);
  } else if (n == 4 || n == 16) {
    inet_ntop(n == 4 ? AF_INET : AF_INET6, p, text, sizeof text);
  }
  return text;
}

// Whether a subject alternative name of `cert` is one of `allowed`.
bool HasAllowedSan(X509* cert, const std::vector<std::string>& allowed) {
  // Returns a decoded copy that must be freed here, or null when the certificate has no such
  // extension, which counts as no match.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    std::string value;
    switch (name->type) {
      case GEN_DNS:
        value = Ia5(name->d.dNSName);
        break;
      case GEN_EMAIL:
        value = Ia5(name->d.rfc822Name);
        break;
      case GEN_URI:
        value = Ia5(name->d.uniformResourceIdentifier);
        break;
      case GEN_IPADD:
        value = IpText(name->d.iPAddress);
        break;
      default:
        // Continues the for loop: other kinds of name are never compared.
        continue;
    }
    // An exact text comparison, with no case folding or wildcard matching. Addresses have to be
    // listed the way inet_ntop writes them, such as "2001:db8::1".
    found = !value.empty() &&
            std::find(allowed.begin(), allowed.end(), value) != allowed.end();
  }
  GENERAL_NAMES_free(names);
  return found;
}

// The usual check of the client's chain, then the names of its leaf.
int VerifyWithAllowedSans(X509_STORE_CTX* store, void* arg) {
  // Installing this callback replaces OpenSSL's own chain check, so it has to be called here;
  // without it the names of an unverified certificate would decide.
  const int ok = X509_verify_cert(store);
  if (ok <= 0) return ok;
  const auto* allowed = static_cast<const std::vector<std::string>*>(arg);
  if (!HasAllowedSan(X509_STORE_CTX_get0_cert(store), *allowed)) {
    // Records why the handshake fails, since the chain itself verified without an error.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

absl::Status SetCipherSuites(const std::vector<std::string>& suites,
                             SSL_CTX& ctx) {
  // Every suite this OpenSSL knows, by its IANA name.
  SSL_CTX* probe = SSL_CTX_new(TLS_server_method());
  // This context serves only to look names up. SSL_CTX_set_cipher_list wants OpenSSL's names, so
  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 has to become ECDHE-RSA-AES128-GCM-SHA256.
  if (probe == nullptr || SSL_CTX_set_cipher_list(probe, "ALL") != 1) {
    SSL_CTX_free(probe);
    return absl::InternalError("cannot list OpenSSL's cipher suites");
  }
  std::vector<std::string> names;  // OpenSSL's own
  absl::Status status;
  for (const std::string& suite : suites) {
    const SSL_CIPHER* found = nullptr;
    STACK_OF(SSL_CIPHER)* known = SSL_CTX_get_ciphers(probe);
    for (int i = 0; i < sk_SSL_CIPHER_num(known) && found == nullptr; ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(known, i);
      if (suite == SSL_CIPHER_standard_name(c)) found = c;
    }
    if (found == nullptr) {
      status = Refused("cipher_suites",
                       suite + " is not a cipher suite OpenSSL offers here");
      break;
    }
    // OpenSSL sets TLS 1.3 suites through a separate call, so the list built here could not select
    // them.
    if (std::string(SSL_CIPHER_get_version(found)) == "TLSv1.3") {
      status = Refused("cipher_suites",
                       suite +
                           " is a TLS 1.3 suite; the list sets those of "
                           "TLS 1.2 only");
      break;
    }
    names.push_back(SSL_CIPHER_get_name(found));
  }
  // Reached after both success and a break, so the probe is freed before either return.
  SSL_CTX_free(probe);
  if (!status.ok()) return status;
  if (SSL_CTX_set_cipher_list(&ctx, absl::StrJoin(names, ":").c_str()) != 1) {
    return Refused("cipher_suites", OpenSslReason());
  }
  // Known is not enough: the security level may still rule a suite out.
  SSL* ssl = SSL_new(&ctx);
  // Lists what a connection from ctx could really use, which depends on the protocol versions
  // already set there: with a minimum of TLS 1.3, a TLS 1.2 suite is refused below. The stack
  // belongs to this function. If it is null, its count is not positive and the first suite is
  // refused.
  STACK_OF(SSL_CIPHER)* usable =
      ssl != nullptr ? SSL_get1_supported_ciphers(ssl) : nullptr;
  for (const std::string& suite : suites) {
    bool offered = false;
    for (int i = 0; i < sk_SSL_CIPHER_num(usable) && !offered; ++i) {
      offered =
          suite == SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(usable, i));
    }
    if (!offered) {
      status = Refused("cipher_suites",
                       suite +
                           " is ruled out by OpenSSL's security level "
                           "here, or by the TLS versions");
      break;
    }
  }
  sk_SSL_CIPHER_free(usable);
  SSL_free(ssl);
  return status;
}

absl::Status SetCurves(const std::vector<std::string>& curves, SSL_CTX& ctx) {
  struct Curve {
    const char* name;
    int nid;
  };
  static constexpr Curve kCurves[] = {{"CurveP256", NID_X9_62_prime256v1},
                                      {"CurveP384", NID_secp384r1},
                                      {"CurveP521", NID_secp521r1},
                                      {"X25519", NID_X25519}};
  // Keeps the configured order, which is the order of preference. The caller skips this function
  // for an empty list.
  std::vector<int> nids;
  for (const std::string& curve : curves) {
    const auto found =
        std::find_if(std::begin(kCurves), std::end(kCurves),
                     [&](const Curve& c) { return curve == c.name; });
    if (found == std::end(kCurves)) {
      return Refused("curve_preferences",
                     curve +
                         " is not one of CurveP256, CurveP384, "
                         "CurveP521, X25519");
    }
    nids.push_back(found->nid);
  }
  if (SSL_CTX_set1_groups(&ctx, nids.data(), static_cast<long>(nids.size())) !=
      1) {
    return Refused("curve_preferences", OpenSslReason());
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status ConfigureServerTls(const TlsServerConfig& tls, SSL_CTX& ctx) {
  // Old errors of this thread would otherwise be reported by OpenSslReason as the cause of a
  // failure below.
  ERR_clear_error();
  SSL_CTX_set_options(&ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Sessions resumed by id must belong to this server (OpenSSL refuses to
  // resume without one when client certificates are checked).
  static constexpr unsigned char kSessionContext[] = "monitor-sink metrics";
  SSL_CTX_set_session_id_context(&ctx, kSessionContext,
                                 sizeof kSessionContext - 1);
  if (SSL_CTX_set_min_proto_version(&ctx, static_cast<int>(tls.min_version)) !=
          1 ||
      SSL_CTX_set_max_proto_version(&ctx, static_cast<int>(tls.max_version)) !=
          1) {
    return Refused("min_version", OpenSslReason());
  }
  // Loaded before the key, so that the two can be compared. The file holds the server's
  // certificate first, then any intermediates.
  if (SSL_CTX_use_certificate_chain_file(&ctx, tls.cert_file.c_str()) != 1) {
    return Refused("cert_file", tls.cert_file + ": " + OpenSslReason());
  }
  // Read through a BIO because PEM_read_bio_PrivateKey takes the password callback as an argument.
  // A file that cannot be opened leaves key null and ends in the same refusal.
  BIO* key_file = BIO_new_file(tls.key_file.c_str(), "r");
  EVP_PKEY* key =
      key_file != nullptr
          ? PEM_read_bio_PrivateKey(key_file, nullptr, NoPassword, nullptr)
          : nullptr;
  BIO_free(key_file);
  if (key == nullptr) {
    return Refused("key_file", tls.key_file + ": " + OpenSslReason() +
                                   " (an unencrypted PEM key is needed)");
  }
  const bool matches = SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
                       SSL_CTX_check_private_key(&ctx) == 1;
  // The context holds its own reference to the key, so this one is released whether or not the
  // pair matched.
  EVP_PKEY_free(key);
  if (!matches) {
    ERR_clear_error();
    return Refused("key_file",
                   tls.key_file + " is not the key of " + tls.cert_file);
  }
  if (!tls.client_ca_file.empty()) {
    // The CA file is read twice: here for the names sent to clients, then as the trusted
    // certificates. The context takes ownership of the names only at SSL_CTX_set_client_CA_list,
    // so a failure before that frees them.
    STACK_OF(X509_NAME)* names =
        SSL_load_client_CA_file(tls.client_ca_file.c_str());
    if (names == nullptr ||
        SSL_CTX_load_verify_locations(&ctx, tls.client_ca_file.c_str(),
                                      nullptr) != 1) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return Refused("client_ca_file", tls.client_ca_file + ": " +
                                           OpenSslReason() +
                                           " (PEM certificates are needed)");
    }
    // Named in the request, so that a client picks the right certificate.
    SSL_CTX_set_client_CA_list(&ctx, names);
  }
  // SSL_VERIFY_PEER asks for a certificate but lets a client go on without one; the
  // FAIL_IF_NO_PEER_CERT flag turns that into a failed handshake. A null callback keeps OpenSSL's
  // verdict on the chain, while AcceptAny overrides it.
  switch (tls.client_auth) {
    case ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kRequestClientCert:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, AcceptAny);
      break;
    case ClientAuth::kRequireAnyClientCert:
      SSL_CTX_set_verify(
          &ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(
          &ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  if (!tls.client_allowed_sans.empty()) {
    // The context keeps a pointer to the list, not a copy. The const is cast away only to fit the
    // void* argument; the callback reads it as const.
    SSL_CTX_set_cert_verify_callback(
        &ctx, VerifyWithAllowedSans,
        const_cast<std::vector<std::string>*>(&tls.client_allowed_sans));
  }
  if (!tls.cipher_suites.empty()) {
    if (absl::Status s = SetCipherSuites(tls.cipher_suites, ctx); !s.ok()) {
      return s;
    }
  }
  // Set or cleared explicitly, so the outcome does not depend on options ctx already had. When it
  // is clear, the client's order decides.
  if (tls.prefer_server_cipher_suites) {
    SSL_CTX_set_options(&ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  } else {
    SSL_CTX_clear_options(&ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  if (!tls.curve_preferences.empty()) {
    if (absl::Status s = SetCurves(tls.curve_preferences, ctx); !s.ok()) {
      return s;
    }
  }
  return absl::OkStatus();
}

}  // namespace monitor::sink
