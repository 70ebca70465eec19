/*
 * Decodes PEM text with OpenSSL and writes it out again, so the certificates and keys returned
 * have already been parsed once. Input is cut into blocks, filtered by type, parsed into an owned
 * OpenSSL object and re-encoded through a memory BIO. ParseTlsIdentity gives up at the first
 * certificate that does not parse, while UsableRootCertificates skips it and goes on. The
 * functions share no state of their own, but OpenSSL keeps an error queue per thread, which the
 * failure paths of its calls empty.
 */
#include "link/tls_material.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "platform/fs.h"

namespace monitor::link {
namespace {

// Overload resolution picks the free function that fits the pointer, so one stateless deleter
// serves all the aliases below and every early return releases what was made.
struct OpenSslFree {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree>;

// The reason of the most recent OpenSSL failure; clears the error queue so
// that nothing stale reaches a later caller on this thread.
std::string TakeOpenSslError() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  // The reason text is OpenSSL's own static string, not part of the queue, so it stays valid after
  // the clear.
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// One "-----BEGIN <type>-----" ... "-----END <type>-----" block, cut out of
// its text so that a broken block never hides the ones after it.
struct PemBlock {
  std::string type;
  std::string text;  // the whole block with a final line break
};

// Returns the blocks in the order they appear and drops the text outside them. The type in the END
// line must equal the one in the BEGIN line; the content between them is not checked here.
std::vector<PemBlock> SplitPem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const size_t type_start = pos + kBegin.size();
    const size_t type_end = pem.find(kDashes, type_start);
    if (type_end == std::string_view::npos) break;
    const std::string_view type = pem.substr(type_start, type_end - type_start);
    // A line break in the type means the dashes found belong to a later line. Resuming just past
    // this BEGIN lets a proper header further on still be found.
    if (type.find('\n') != std::string_view::npos) {
      pos = type_start;
      continue;
    }
    const std::string end_line =
        "-----END " + std::string(type) + std::string(kDashes);
    const size_t end = pem.find(end_line, type_end + kDashes.size());
    if (end == std::string_view::npos) break;
    const size_t stop = end + end_line.size();
    // Sized once: a key's block must leave no copy behind in a reallocation.
    std::string text;
    // The extra byte is for the line break: a block from offset 10 to 60 has 50 characters and
    // reserves 51.
    text.reserve(stop - pos + 1);
    text.append(pem.substr(pos, stop - pos)).push_back('\n');
    blocks.push_back({std::string(type), std::move(text)});
    pos = stop;
  }
  return blocks;
}

// The blocks of a key file, wiped when they go out of scope.
struct WipedBlocks {
  std::vector<PemBlock> blocks;
  ~WipedBlocks() {
    // Only the text holds key material; the type is just a label. The caller's own key text is not
    // touched.
    for (PemBlock& block : blocks) platform::WipeText(block.text);
  }
};

// The BIO reads the string's bytes in place, so the text must outlive it.
BioPtr ReadBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Null when the block does not decode; OpenSSL's reason then stays in the error queue for the
// caller to take or clear.
X509Ptr ParseCertificate(const PemBlock& block) {
  BioPtr bio = ReadBio(block.text);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Refuses every password request: a key file must never make the agent wait
// on a terminal prompt.
int NoPassword(char*, int, int, void*) { return -1; }

// Runs the given writer on a fresh memory BIO and returns what it wrote. The writer follows
// OpenSSL's convention, where 1 means success.
absl::StatusOr<std::string> WritePem(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) {
    return absl::InternalError(
        absl::StrCat("failed to encode PEM: ", TakeOpenSslError()));
  }
  char* data = nullptr;
  // The data pointer leads into the BIO's buffer, which is freed on return, so the bytes are
  // copied out.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

bool IsCertificate(const PemBlock& block) {
  return block.type == "CERTIFICATE";
}

// "ENCRYPTED PRIVATE KEY" matches too, so that ParseTlsIdentity can refuse it with a message of
// its own rather than report that no key was found.
bool IsPrivateKey(const PemBlock& block) {
  return block.type == "PRIVATE KEY" ||
         absl::EndsWith(block.type, " PRIVATE KEY");
}

}  // namespace

absl::StatusOr<TlsIdentity> ParseTlsIdentity(std::string_view cert_pem,
                                             std::string_view key_pem) {
  TlsIdentity identity;
  X509Ptr leaf;
  for (const PemBlock& block : SplitPem(cert_pem)) {
    // A combined file may carry its key beside the certificates; such blocks are passed over.
    if (!IsCertificate(block)) continue;
    X509Ptr cert = ParseCertificate(block);
    if (!cert) {
      return absl::InvalidArgumentError(absl::StrCat(
          "failed to parse client certificate: ", TakeOpenSslError()));
    }
    absl::StatusOr<std::string> pem =
        WritePem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    if (!pem.ok()) return pem.status();
    identity.certificate_chain += *pem;
    // Moved only after the PEM is written, because the writer above still uses cert. Later
    // certificates add to the chain text and are then freed.
    if (!leaf) leaf = std::move(cert);
  }
  if (!leaf) {
    return absl::InvalidArgumentError(
        "failed to find any PEM certificate in the client certificate input");
  }

  // Held in a named object so that the key text is wiped on every way out from here.
  const WipedBlocks key_blocks{SplitPem(key_pem)};
  auto key_block = std::find_if(key_blocks.blocks.begin(),
                                key_blocks.blocks.end(), IsPrivateKey);
  if (key_block == key_blocks.blocks.end()) {
    return absl::InvalidArgumentError(
        "failed to find any PEM private key in the client key input");
  }
  // Encryption shows in one of two places: PKCS#8 puts it in the block's type, the older format in
  // a Proc-Type header inside the block.
  if (absl::StartsWith(key_block->type, "ENCRYPTED") ||
      absl::StrContains(key_block->text, "Proc-Type:")) {
    return absl::InvalidArgumentError(
        "failed to parse client private key: encrypted keys are not "
        "supported");
  }
  KeyPtr key;
  {
    BioPtr bio = ReadBio(key_block->text);
    if (bio) {
      key.reset(
          PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
    }
  }
  if (!key) {
    return absl::InvalidArgumentError(absl::StrCat(
        "failed to parse client private key: ", TakeOpenSslError()));
  }
  // Only the leaf is compared with the key; the other certificates of the chain are not checked
  // against it.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return absl::InvalidArgumentError(
        "client private key does not match the certificate's public key");
  }
  // Without a cipher or password the key is written unencrypted, and an "RSA PRIVATE KEY" block
  // comes out as "PRIVATE KEY".
  absl::StatusOr<std::string> key_out = WritePem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0,
                                    nullptr, nullptr);
  });
  if (!key_out.ok()) return key_out.status();
  identity.private_key = std::move(*key_out);
  return identity;
}

std::string UsableRootCertificates(std::string_view ca_pem) {
  std::string roots;
  for (const PemBlock& block : SplitPem(ca_pem)) {
    if (!IsCertificate(block)) continue;
    X509Ptr cert = ParseCertificate(block);
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    absl::StatusOr<std::string> pem =
        WritePem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    // A certificate that parses but cannot be encoded again is left out as well.
    if (pem.ok()) roots += *pem;
  }
  return roots;
}

// Returns an empty string when any step fails, so the caller must check for that before using the
// result as a root set.
std::string PlaceholderRootCertificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  unsigned char serial_bytes[16];
  bool ok = key && cert && RAND_bytes(serial_bytes, sizeof serial_bytes) == 1;
  if (ok) {
    serial_bytes[0] &= 0x7f;  // a positive serial number
    BignumPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The chain stops at the first failure, and its order matters: the subject is filled in before
    // it is copied as the issuer, and the signature comes last because it covers all the other
    // fields. Version 2 means X.509 v3, as the numbering starts at zero. The certificate is valid
    // for 86400 seconds, one day.
    ok = serial &&
         BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) &&
         X509_set_version(cert.get(), 2) &&
         X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
         X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24) &&
         X509_NAME_add_entry_by_txt(
             name, "CN", MBSTRING_ASC,
             reinterpret_cast<const unsigned char*>("untrusted placeholder"),
             -1, -1, 0) &&
         X509_set_issuer_name(cert.get(), name) &&
         X509_set_pubkey(cert.get(), key.get()) &&
         X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  }
  std::string pem;
  if (ok) {
    absl::StatusOr<std::string> out =
        WritePem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    if (out.ok()) pem = std::move(*out);
  }
  ERR_clear_error();
  return pem;  // the key goes with this scope
}

}  // namespace monitor::link
