#include "checks/http_probe.h"

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "checks/curl_easy.h"
#include "platform/trust_store.h"

namespace monitor {
namespace {

// What one transfer has seen so far.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  // The status of a final response whose body we declined to read; 0 while
  // the transfer goes on.
  long refused_status = 0;
};

// Headers of a response are complete. Informational answers and redirects
// are not final (libcurl goes on by itself); any other status than 200 is, and
// its body is of no interest, so the transfer stops here.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  auto* transfer = static_cast<Transfer*>(user);
  const long code = curl::ResponseCode(transfer->curl);
  const bool interim = code < 200 || (code >= 300 && code < 400);
  if (!interim && code != 200) {
    transfer->refused_status = code;
    return 0;  // stops the transfer
  }
  return n;
}

// Body bytes reach here only for the final response; a redirect that was not
// followed (no Location) is still caught by its status.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  auto* transfer = static_cast<Transfer*>(user);
  const long code = curl::ResponseCode(transfer->curl);
  if (code != 200) {
    transfer->refused_status = code;
    return 0;  // stops the transfer
  }
  transfer->body.append(data, n);
  return n;
}

absl::Status StatusError(long code) {
  return absl::UnavailableError(absl::StrFormat("请求失败，状态码：%d", code));
}

// Each TLS connection's context, before its handshake: on Windows the
// system may finish a chain OpenSSL cannot, for the host of the URL this
// connection is for (a redirect's own).
CURLcode OnSslContext(CURL* curl, void* ssl_ctx, void*) {
  const std::string host = curl::UrlHost(curl);
  if (host.empty()) return CURLE_SSL_CERTPROBLEM;
  const absl::Status fallback =
      platform::AddSystemChainFallback(static_cast<SSL_CTX*>(ssl_ctx), host);
  return fallback.ok() ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// The system's trusted roots (platform/trust_store.h). A set, non-empty
// variable replaces the default trust store location, as it does for
// OpenSSL itself; libcurl would otherwise use its built-in bundle, or on
// Windows, told so, the system's store, and the system's verdict on the
// chains OpenSSL cannot complete. Fails only when libcurl cannot take the
// latter (one not built on OpenSSL).
absl::Status SetTrustStore(CURL* curl) {
  const platform::TrustSettings trust = platform::SystemTrust();
  // A null location clears libcurl's compiled-in one.
  if (!trust.ca_file.empty() || trust.clear_builtin_locations) {
    if (absl::Status set = curl::SetSecurityOption(
            curl, CURLOPT_CAINFO, "CURLOPT_CAINFO",
            trust.ca_file.empty() ? nullptr : trust.ca_file.c_str());
        !set.ok()) {
      return set;
    }
  }
  if (!trust.ca_dir.empty() || trust.clear_builtin_locations) {
    if (absl::Status set = curl::SetSecurityOption(
            curl, CURLOPT_CAPATH, "CURLOPT_CAPATH",
            trust.ca_dir.empty() ? nullptr : trust.ca_dir.c_str());
        !set.ok()) {
      return set;
    }
  }
  if (trust.system_store) {
    if (absl::Status set = curl::SetSecurityOption(
            curl, CURLOPT_SSL_OPTIONS, "CURLOPT_SSL_OPTIONS",
            static_cast<long>(CURLSSLOPT_NATIVE_CA));
        !set.ok()) {
      return set;
    }
  }
  if (trust.system_chains) {
    if (const CURLcode set =
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
        set != CURLE_OK) {
      return absl::InternalError(
          absl::StrCat("this libcurl cannot have the system verify "
                       "certificates: ",
                       curl_easy_strerror(set)));
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::string> Get(const std::string& uri) {
  curl::GlobalInit();
  absl::StatusOr<curl::UrlHandle> url = curl::ParseUri(uri);
  if (!url.ok()) return url.status();
  char error_buffer[CURL_ERROR_SIZE] = {};
  absl::StatusOr<curl::EasyHandle> curl =
      curl::NewGet(url->get(), error_buffer);
  if (!curl.ok()) return curl.status();
  CURL* h = curl->get();
  Transfer transfer;
  transfer.curl = h;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // TLS 1.2 at the least, as the mail and the server link, whatever the
  // system's OpenSSL configuration would allow.
  if (absl::Status floor =
          curl::SetSecurityOption(h, CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION",
                                  static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      !floor.ok()) {
    return floor;
  }
  if (absl::Status trust = SetTrustStore(h); !trust.ok()) return trust;

  const CURLcode result = curl_easy_perform(h);
  if (transfer.refused_status != 0) return StatusError(transfer.refused_status);
  if (result != CURLE_OK) return curl::ClientError(result, error_buffer);
  if (const long code = curl::ResponseCode(h); code != 200)
    return StatusError(code);
  return std::move(transfer.body);
}

}  // namespace monitor
