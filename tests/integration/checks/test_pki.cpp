/*
 * Makes short-lived keys and certificates with OpenSSL and writes them as PEM files to a temporary
 * directory, which the destructor removes. The constructor builds one CA with an EC and an RSA
 * server certificate, then a second CA with a server certificate of its own. The helpers lead from
 * key to signed certificate to file, and a failure they detect ends the process.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace monitor::testing {
namespace {

// Aborts instead of throwing, so no test goes on with half of its files.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "test PKI: %s\n", what.c_str());
  std::abort();
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");
  return key;
}

Key NewRsaKey() {
  Key key(EVP_RSA_gen(2048));
  if (!key) Fail("RSA key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // Parses value in the syntax of OpenSSL's configuration files. X509_add_ext stores a copy, so
  // ext is still freed here.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Fail("extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed
// when `issuer` is null). A CA when `is_ca`, else a server for the loopback
// names.
Cert NewCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
             bool is_ca, long serial) {
  Cert cert(X509_new());
  if (!cert) Fail("X509_new");
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Starting an hour in the past keeps a small clock difference from making the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1,
                             0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c, key);
  X509* ca = issuer ? issuer : c;
  if (is_ca) {
    AddExtension(c, ca, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(c, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(c, ca, NID_basic_constraints, "critical,CA:FALSE");
    // RSA key exchange encrypts a secret to the certificate's key, which needs keyEncipherment. An
    // EC key only signs.
    AddExtension(c, ca, NID_key_usage,
                 EVP_PKEY_is_a(key, "RSA")
                     ? "critical,digitalSignature,keyEncipherment"
                     : "critical,digitalSignature");
    AddExtension(c, ca, NID_ext_key_usage, "serverAuth");
    AddExtension(c, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // The identifier is a hash of the public key, so the key must be set before this line.
  AddExtension(c, ca, NID_subject_key_identifier, "hash");
  // The signature covers the fields and extensions above, so signing comes last.
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) Fail("X509_sign");
  return cert;
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, cert) != 1) Fail("write " + path);
  std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr ||
      PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Fail("write " + path);
  std::fclose(f);
}

}  // namespace

TestPki::TestPki() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "checks-pki-XXXXXX").string();
  // Replaces the X characters in place, so pattern then holds the real directory name.
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  dir_ = pattern;

  Key ca_key = NewKey();
  Cert ca =
      NewCert("checks test CA", ca_key.get(), nullptr, ca_key.get(), true, 1);
  Key leaf_key = NewKey();
  Cert leaf =
      NewCert("127.0.0.1", leaf_key.get(), ca.get(), ca_key.get(), false, 2);
  WriteCert(ca_cert(), ca.get());
  WriteCert(server_cert(), leaf.get());
  WriteKey(server_key(), leaf_key.get());

  // Serial numbers must differ under one issuer: the first CA uses 1, 2 and 5, the rogue CA 3 and
  // 4.
  Key rsa_key = NewRsaKey();
  Cert rsa_leaf =
      NewCert("127.0.0.1", rsa_key.get(), ca.get(), ca_key.get(), false, 5);
  WriteCert(rsa_server_cert(), rsa_leaf.get());
  WriteKey(rsa_server_key(), rsa_key.get());

  Key rogue_ca_key = NewKey();
  Cert rogue_ca = NewCert("checks rogue CA", rogue_ca_key.get(), nullptr,
                          rogue_ca_key.get(), true, 3);
  Key rogue_leaf_key = NewKey();
  Cert rogue_leaf = NewCert("127.0.0.1", rogue_leaf_key.get(), rogue_ca.get(),
                            rogue_ca_key.get(), false, 4);
  WriteCert(rogue_cert(), rogue_leaf.get());
  WriteKey(rogue_key(), rogue_leaf_key.get());
}

TestPki::~TestPki() {
  std::error_code ignored;
  // The overload with an error code reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace monitor::testing
