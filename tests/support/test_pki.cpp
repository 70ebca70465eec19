/*
 * Makes keys and X.509 certificates in memory with OpenSSL and hands them out as PEM text. A
 * TestCa holds its key and certificate for as long as it lives, and Issue signs with them. Each
 * certificate is built in the same order: key, base fields from NewCert, issuer name, extensions,
 * then the signature, which comes last because it covers all the others. A failed Check throws,
 * and the owning pointers free their OpenSSL objects on the way out.
 */
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace monitor::testing {
namespace {

// One deleter serves all four pointer aliases; the pointer's type selects the matching free
// function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using X509Ptr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr MakeKey(KeyKind kind) {
  KeyPtr key(kind == KeyKind::kRsa2048 ? EVP_RSA_gen(2048)
                                       : EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The BIO only lends its buffer, which has no terminating null, so the text is copied by size
  // before the caller frees the BIO.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key, KeyFormat format) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  int ok = 0;
  switch (format) {
    case KeyFormat::kPkcs8:
      ok = PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0,
                                    nullptr, nullptr);
      break;
    case KeyFormat::kTraditional:
      // Writes the key type's own form, for example "BEGIN EC PRIVATE KEY" where PKCS#8 has "BEGIN
      // PRIVATE KEY".
      ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr,
                                                nullptr, 0, nullptr, nullptr);
      break;
    case KeyFormat::kEncryptedPkcs8: {
      char password[] = "secret";
      // The 6 is the password's length without its terminating null.
      ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_128_cbc(),
                                         password, 6, nullptr, nullptr);
      break;
    }
  }
  Check(ok == 1, "key PEM");
  return BioText(bio.get());
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the keys behind symbolic values: "hash" is computed from the subject's
  // public key, and "keyid:always" copies the issuer's subject key identifier. So the public key
  // must be set first, and the issuer must already carry that identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  Check(ext != nullptr, "extension");
  // The certificate stores a copy, so ext still frees its own; -1 appends at the end.
  Check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

X509Ptr NewCert(const std::string& common_name, EVP_PKEY* key,
                long long not_before = 0, long long not_after = 0) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_new();
  // 63 random bits keep the serials of one issuer apart in practice, and the number stays
  // positive.
  Check(serial != nullptr &&
            BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())),
        "serial number");
  BN_free(serial);
  // Zero stands for "not given": validity then runs from one hour ago, which tolerates a small
  // clock difference, to 30 days ahead (3600 * 24 * 30 = 2592000 seconds).
  if (not_before != 0) {
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  }
  if (not_after != 0) {
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after);
  } else {
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  }
  // This pointer refers to the name inside the certificate, so the entry added below needs no
  // setting back.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // The certificate takes its own reference to the key; the caller's pointer stays the owner of
  // its own.
  X509_set_pubkey(cert.get(), key);
  return cert;
}

}  // namespace

struct TestCa::State {
  KeyPtr key;
  X509Ptr cert;
};

TestCa::TestCa(const std::string& name) : state_(std::make_unique<State>()) {
  state_->key = MakeKey(KeyKind::kEcP256);
  state_->cert = NewCert(name, state_->key.get());
  X509* cert = state_->cert.get();
  // A root names itself as issuer and is signed with its own key below.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  Check(X509_sign(cert, state_->key.get(), EVP_sha256()) > 0, "CA signature");
  cert_pem_ = CertPem(cert);
}

TestCa::TestCa(const std::string& name, const TestCa& issuer)
    : state_(std::make_unique<State>()) {
  state_->key = MakeKey(KeyKind::kEcP256);
  state_->cert = NewCert(name, state_->key.get());
  X509* cert = state_->cert.get();
  X509* ca = issuer.state_->cert.get();
  // An intermediate differs from a root in two linked places: the issuer name and the signing key
  // both come from `issuer`.
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  AddExtension(cert, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert, ca, NID_subject_key_identifier, "hash");
  AddExtension(cert, ca, NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(cert, issuer.state_->key.get(), EVP_sha256()) > 0,
        "intermediate signature");
  // Holds the intermediate alone; a chain up to the root needs the issuer's PEM as well.
  cert_pem_ = CertPem(cert);
}

// Defaulted here because destroying a State needs its complete type.
TestCa::~TestCa() = default;

IssuedPem TestCa::Issue(const IssueOptions& options) const {
  KeyPtr key = MakeKey(options.key);
  X509Ptr cert = NewCert(options.common_name, key.get(), options.not_before,
                         options.not_after);
  // Issuer and signing key switch together; a mix of the two would give a signature that the named
  // issuer's key cannot verify.
  X509* ca = options.self_signed ? cert.get() : state_->cert.get();
  EVP_PKEY* signer = options.self_signed ? key.get() : state_->key.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
  AddExtension(cert.get(), ca, NID_basic_constraints,
               options.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // Key encipherment only where the key can do it: RSA key exchange.
  AddExtension(cert.get(), ca, NID_key_usage,
               options.key == KeyKind::kRsa2048
                   ? "critical,digitalSignature,keyEncipherment"
                   : "critical,digitalSignature");
  AddExtension(cert.get(), ca, NID_ext_key_usage,
               options.server ? "serverAuth" : "clientAuth");
  AddExtension(cert.get(), ca, NID_subject_key_identifier, "hash");
  // This extension points to the issuer's key, which for a self-signed certificate is the
  // subject's own.
  if (!options.self_signed) {
    AddExtension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  }
  std::string san;
  for (const std::string& dns : options.dns_names) {
    san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const std::string& ip : options.ip_addresses) {
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  }
  if (!san.empty()) {
    AddExtension(cert.get(), ca, NID_subject_alt_name, san);
  }
  Check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "signature");
  return IssuedPem{CertPem(cert.get()), KeyPem(key.get(), options.format)};
}

IssuedPem IssueClient(const TestCa& ca, KeyKind key, KeyFormat format) {
  return ca.Issue(IssueOptions{.common_name = "monitor-client",
                               .dns_names = {},
                               .server = false,
                               .key = key,
                               .format = format});
}

IssueOptions LoopbackServerOptions(KeyKind key) {
  return IssueOptions{.common_name = "127.0.0.1",
                      .dns_names = {"localhost"},
                      .ip_addresses = {"127.0.0.1"},
                      .key = key};
}

}  // namespace monitor::testing
