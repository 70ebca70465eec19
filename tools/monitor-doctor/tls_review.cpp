/*
 * Examines the CA, certificate and key files of the server link with OpenSSL and adds what it
 * finds to the report. ReviewTlsMaterial reads the three files, reports the dates of the roots and
 * of the client certificate, tries the key against the certificate, and lastly checks whether the
 * CA file signs it. A step runs only when the material it needs was read and parsed, so one bad
 * file yields its own error and the remaining checks still run. Parsed certificates stay owned by
 * the `roots` and `chain` vectors, and the OpenSSL objects of the last step borrow or share them.
 */
#include "tls_review.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "link/channel.h"
#include "link/tls_material.h"
#include "platform/fs.h"

namespace monitor::doctor {
namespace {

// Lets unique_ptr release a certificate through X509_free, which gives up one reference and frees
// the certificate with the last one.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every CERTIFICATE block of `pem` that parses, in order.
std::vector<X509Ptr> Certificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  // The BIO reads straight from the memory of `pem` without copying it, so `pem` must stay alive
  // and unchanged during the loop.
  std::unique_ptr<BIO, int (*)(BIO*)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // Each call goes on where the previous one stopped and skips blocks of other types; a null
  // result ends the loop.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(x);
  }
  return certs;
}

// Gives a name in RFC 2253 form, last component first, as in "CN=agent,O=Example". Clearing the
// MSB flag leaves non-ASCII letters readable instead of turning them into hex escapes.
std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  X509_NAME_print_ex(bio.get(), name, 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // `data` points into the BIO and has no terminating zero, so the text is copied by length before
  // the BIO is freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Converts a certificate date, or returns nullopt when OpenSSL cannot parse it. struct tm counts
// years from 1900 and months from 0: March 2025 arrives as 125 and 2, hence the two corrections.
std::optional<absl::Time> ToTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // Civil time in UTC: timegm is not everywhere (mingw lacks it).
  return absl::FromCivil(
      absl::CivilSecond(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec),
      absl::UTCTimeZone());
}

std::string Day(absl::Time t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, absl::UTCTimeZone());
}

// Reports one certificate's dates: expired and not yet valid are errors,
// expiring within `warning` a warning.
void ReportDates(const std::string& what, X509* cert, absl::Duration warning,
                 const std::string& extra, Report& report) {
  const std::optional<absl::Time> not_before =
      ToTime(X509_get0_notBefore(cert));
  const std::optional<absl::Time> not_after = ToTime(X509_get0_notAfter(cert));
  // Without both dates none of the comparisons below can be made, so the finding carries no
  // days_left either.
  if (!not_before || !not_after) {
    report.Error("tls", what + ": its validity dates do not parse");
    return;
  }
  const absl::Time now = absl::Now();
  // Whole days, rounded towards zero: 47 hours left give 1, and a certificate that expired 10
  // hours ago gives 0. Past dates are negative, which is why the message below negates the value.
  const int64_t days = absl::ToInt64Hours(*not_after - now) / 24;
  const std::string dates =
      absl::StrCat("valid from ", Day(*not_before), " until ", Day(*not_after));
  // A pointer, since each branch below picks a different finding. It stays valid because nothing
  // is added to the report between that choice and its use at the end.
  Finding* f;
  // Tested first, so an expired certificate is never described as merely expiring. An end date
  // equal to the present moment counts as expired.
  if (*not_after <= now) {
    f = &report.Error("tls", absl::StrCat(what, " expired on ", Day(*not_after),
                                          " (", -days, " days ago)", extra));
  } else if (*not_before > now) {
    f = &report.Error("tls",
                      absl::StrCat(what, " is not valid yet: ", dates, extra));
  } else if (*not_after - now < warning) {
    f = &report.Warning("tls", absl::StrCat(what, " expires in ", days,
                                            " days: ", dates, extra));
  } else {
    f = &report.Ok("tls", absl::StrCat(what, " ", dates, " (", days,
                                       " days left)", extra));
  }
  // A bare number in the JSON, negative once a full day has passed since expiry.
  f->json.emplace_back("days_left", absl::StrCat(days));
}

}  // namespace

void ReviewTlsMaterial(const Settings& settings, Report& report) {
  if (!settings.wants_server_link) {
    report.Ok("tls", "no server link configured: its TLS files are not used");
    return;
  }
  const ServerLinkFiles& files = settings.link_files;
  const absl::Duration warning = settings.cert_warning_period;

  // Reads one file and reports a failure under its configuration key. The caller goes on with
  // nullopt, so a single run names each unreadable file.
  auto read = [&](const char* key,
                  const std::string& path) -> std::optional<std::string> {
    absl::StatusOr<std::string> text = link::ReadTlsFile(path);
    if (!text.ok()) {
      report.Error("tls", absl::StrCat(key, ": ", text.status().message()));
      return std::nullopt;
    }
    return *std::move(text);
  };
  const std::optional<std::string> ca_pem = read("tls.ca-file", files.ca_file);
  const std::optional<std::string> cert_pem =
      read("tls.cert-file", files.cert_file);
  // Not const, unlike the other two, because the key text is overwritten after its last use.
  std::optional<std::string> key_pem = read("tls.key-file", files.key_file);

  std::vector<X509Ptr> roots;
  if (ca_pem) {
    // Filtered by the link's own function first, so a certificate that it leaves out is not
    // counted as a root here.
    roots = Certificates(link::UsableRootCertificates(*ca_pem));
    if (roots.empty()) {
      report.Error("tls", "tls.ca-file " + files.ca_file +
                              ": no usable certificate, so every handshake "
                              "with the server fails");
    }
    for (const X509Ptr& root : roots) {
      ReportDates("CA " + NameText(X509_get_subject_name(root.get())),
                  root.get(), warning, "", report);
    }
  }

  std::vector<X509Ptr> chain;
  if (cert_pem) {
    chain = Certificates(*cert_pem);
    if (chain.empty()) {
      report.Error("tls", "tls.cert-file " + files.cert_file +
                              ": no certificate that parses");
    } else {
      // The first certificate in the file is taken as the client's own; those after it are treated
      // as intermediates further down.
      X509* leaf = chain.front().get();
      ReportDates("client certificate " + NameText(X509_get_subject_name(leaf)),
                  leaf, warning,
                  ", issued by " + NameText(X509_get_issuer_name(leaf)),
                  report);
    }
  }

  // Missing or unparsable input has already been reported, so the pair is tried only when both
  // halves are there.
  if (cert_pem && key_pem && !chain.empty()) {
    // The agent's own parser: what it refuses, the link goes without.
    absl::StatusOr<link::TlsIdentity> identity =
        link::ParseTlsIdentity(*cert_pem, *key_pem);
    if (identity.ok()) {
      // The parsed identity holds a second copy of the key, which has to be wiped separately from
      // `key_pem`.
      platform::WipeText(identity->private_key);
      report.Ok("tls", "the private key matches the client certificate");
    } else {
      report.Error("tls", absl::StrCat("client identity refused: ",
                                       identity.status().message(),
                                       " (the link would go without one)"));
    }
  }
  // Must come after ParseTlsIdentity, which reads this text. It runs whether or not the
  // certificate could be used.
  if (key_pem) platform::WipeText(*key_pem);

  if (!roots.empty() && !chain.empty()) {
    std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(),
                                                             &X509_STORE_free);
    for (const X509Ptr& root : roots)
      X509_STORE_add_cert(store.get(), root.get());
    // The deleter frees the stack but not its elements, since `chain` owns the certificates and
    // would otherwise free them a second time.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
    // Starts at 1 because element 0 is the certificate being verified. Intermediates help to build
    // a path but are not trust anchors.
    for (size_t i = 1; i < chain.size(); ++i) {
      sk_X509_push(untrusted.get(), chain[i].get());
    }
    // Declared last so that it is destroyed first, while the store and the stack it refers to
    // still exist.
    std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(
        X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), chain.front().get(),
                        untrusted.get());
    // Dates are reported above; here only the signatures count.
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
    // Only 1 means success; 0 and negative results both land in the warning.
    if (X509_verify_cert(ctx.get()) == 1) {
      report.Ok("tls", "tls.ca-file signs the client certificate");
    } else {
      report.Warning(
          "tls",
          absl::StrCat("tls.ca-file does not sign the client certificate (",
                       X509_verify_cert_error_string(
                           X509_STORE_CTX_get_error(ctx.get())),
                       "): it works only if the server trusts its issuer"));
    }
  }
}

}  // namespace monitor::doctor
