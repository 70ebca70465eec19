/*
 * Checks one URI's certificates by running a GET only as far as the headers of the final response,
 * then reading what the last handshake presented. CheckCertExpiry sets up the handle and runs the
 * transfer; OnHeader and OnBody stop it and record in the shared Transfer that the stop was
 * deliberate. Once the final scheme proves to be https, PresentedChain turns libcurl's certificate
 * list into PresentedCert values through ReadPresentedCert, and FindExpiry judges them. Failures
 * on the way become findings too, so the caller gets a CertExpiryResult in each case, and
 * FindingText words it.
 */
#include "checks/cert_expiry.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/strings/match.h"
#include "absl/time/civil_time.h"
#include "base/time_format.h"
#include "checks/curl_easy.h"

namespace monitor {
namespace {

constexpr char kExpired[] = "证书已过期";
constexpr char kExpiring[] = "证书即将过期";
constexpr char kNoTls[] = "未使用TLS，没有证书可检查：";
constexpr char kUnreadable[] = "无法读取服务器证书";
constexpr char kPemPrefix[] = "Cert:";

// One deleter with an overload for each type, so that the same name serves both unique_ptr
// declarations in ReadPresentedCert.
struct OpenSslFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509* cert) const { X509_free(cert); }
};

// What one transfer has seen so far.
struct Transfer {
  CURL* curl = nullptr;
  bool final_response = false;  // headers of the final response arrived
};

// The end of a response's headers. Informational answers and redirects are
// not final (libcurl follows a redirect by itself); any other response is,
// and the transfer stops there: its body is never read.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  const std::string_view line(data, n);
  // libcurl calls this once per header line; the blank line ends one response's headers. With a
  // redirect followed, that happens once per response on the same Transfer.
  if (line != "\r\n" && line != "\n") return n;
  auto* transfer = static_cast<Transfer*>(user);
  const long code = curl::ResponseCode(transfer->curl);
  if (code < 200 || (code >= 300 && code < 400)) return n;
  transfer->final_response = true;
  // A count other than n makes libcurl abort, so curl_easy_perform reports an error even though
  // all went as intended; final_response tells the two apart.
  return 0;  // stops the transfer
}

// Body bytes arrive only for a final response, including a redirect that
// was not followed: stop at once.
size_t OnBody(char*, size_t, size_t, void* user) {
  static_cast<Transfer*>(user)->final_response = true;
  return 0;
}

// The certificates of the last handshake, in the order presented. False
// when one of them cannot be read.
bool PresentedChain(CURL* curl, std::vector<PresentedCert>* chain) {
  // The list belongs to the handle: it is not freed here and must be read before the handle goes
  // away. Without a list the chain stays empty, for which FindExpiry returns kNone.
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) != CURLE_OK ||
      info == nullptr) {
    return true;
  }
  for (int i = 0; i < info->num_of_certs; ++i) {
    const char* pem = nullptr;
    for (curl_slist* field = info->certinfo[i]; field != nullptr;
         field = field->next) {
      // Each certificate comes as a list of "name:value" fields; only the PEM text after "Cert:"
      // matters here. sizeof counts the terminating NUL, hence the minus one.
      if (std::strncmp(field->data, kPemPrefix, sizeof kPemPrefix - 1) == 0) {
        pem = field->data + sizeof kPemPrefix - 1;
      }
    }
    if (pem == nullptr) return false;
    std::optional<PresentedCert> cert = ReadPresentedCert(pem);
    if (!cert) return false;
    chain->push_back(*cert);
  }
  return true;
}

CertExpiryResult Failed(CertFinding finding, std::string detail = "") {
  CertExpiryResult result;
  result.finding = finding;
  result.detail = std::move(detail);
  return result;
}

CertExpiryResult FetchFailed(const absl::Status& error) {
  return Failed(CertFinding::kFetchFailed, std::string(error.message()));
}

}  // namespace

std::optional<PresentedCert> ReadPresentedCert(std::string_view pem) {
  // BIO_new_mem_buf takes the length as an int, and a negative one would make it look for a
  // terminating NUL instead.
  if (pem.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  // The BIO reads `pem` in place without copying it, so the text must stay alive until the
  // certificate is parsed.
  std::unique_ptr<BIO, OpenSslFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, OpenSslFree> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  std::tm tm{};
  if (cert == nullptr ||
      ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 6 give July 2024. The
  // fields are in UTC, whatever the host's zone.
  return PresentedCert{
      .is_ca = (X509_get_extension_flags(cert.get()) & EXFLAG_CA) != 0,
      .not_after = absl::FromCivil(
          absl::CivilSecond(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec),
          absl::UTCTimeZone())};
}

std::string FindingText(const CertExpiryResult& result) {
  switch (result.finding) {
    case CertFinding::kNone:
      return "";
    case CertFinding::kExpired:
      return kExpired;
    case CertFinding::kExpiringSoon:
      return kExpiring;
    case CertFinding::kNoTls:
      return kNoTls + result.detail;
    case CertFinding::kUnreadable:
      return kUnreadable;
    case CertFinding::kFetchFailed:
      return result.detail;
  }
  return result.detail;
}

CertExpiryResult FindExpiry(const std::vector<PresentedCert>& chain,
                            absl::Duration warning, Clock& clock) {
  // Fixed once for the whole chain, while the test for expiry reads the clock again. With a
  // warning of 24 hours at noon on 1 July, a certificate ending exactly then is expired, one
  // ending at 11:59 on 2 July is expiring soon, and one ending at noon on 2 July is neither.
  const absl::Time horizon = clock.Now() + warning;
  for (const PresentedCert& cert : chain) {
    if (cert.is_ca) continue;
    if (cert.not_after <= clock.Now()) {
      // The first match in presented order wins, so an expiring certificate hides an expired one
      // that comes after it.
      return {.finding = CertFinding::kExpired,
              .expire_time = cert.not_after,
              .detail = ""};
    }
    if (cert.not_after < horizon) {
      return {.finding = CertFinding::kExpiringSoon,
              .expire_time = cert.not_after,
              .detail = ""};
    }
  }
  return {};
}

CertExpiryResult CheckCertExpiry(const std::string& uri, absl::Duration warning,
                                 Clock& clock) {
  curl::GlobalInit();
  absl::StatusOr<curl::UrlHandle> url = curl::ParseUri(uri);
  if (!url.ok()) return FetchFailed(url.status());
  // Declared before the handle, as is `url`, so that both outlive it: locals are destroyed in
  // reverse order.
  char error_buffer[CURL_ERROR_SIZE] = {};
  absl::StatusOr<curl::EasyHandle> curl =
      curl::NewGet(url->get(), error_buffer);
  if (!curl.ok()) return FetchFailed(curl.status());
  CURL* h = curl->get();
  Transfer transfer;
  transfer.curl = h;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy, whatever the environment
  // Must be set before the transfer, as libcurl collects the certificates during the handshake.
  curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  // A fresh connection, and so a fresh handshake, for every response: the
  // certificates looked at are those of the final one.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode result = curl_easy_perform(h);
  // An error after the final response is the callbacks' own stop and counts as success. Only an
  // error before it, such as a failed connection or a timeout, is a failed fetch.
  if (result != CURLE_OK && !transfer.final_response) {
    return FetchFailed(curl::ClientError(result, error_buffer));
  }

  const char* scheme = nullptr;
  curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme);
  // Looks at the last request, not at `uri`: an https address that redirects to http ends as
  // kNoTls with the http address as detail. The comparison ignores case because libcurl may give
  // the scheme in capitals.
  if (scheme == nullptr || !absl::EqualsIgnoreCase(scheme, "https")) {
    const char* final_uri = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_uri);
    return Failed(CertFinding::kNoTls, final_uri != nullptr ? final_uri : uri);
  }
  std::vector<PresentedCert> chain;
  // One unreadable certificate decides the result, even when another in the chain has expired.
  if (!PresentedChain(h, &chain)) return Failed(CertFinding::kUnreadable);
  return FindExpiry(chain, warning, clock);
}

}  // namespace monitor
