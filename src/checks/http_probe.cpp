#include "checks/http_probe.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"

namespace monitor {
namespace {

constexpr long kTimeoutMs = 10'000;

// A chain gives up once this many responses in a row were redirects. libcurl
// counts the redirects it has followed instead, which is one fewer.
constexpr long kMaxRedirectResponses = 10;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;
using UrlHandle = std::unique_ptr<CURLU, CurlDeleter>;

// What one transfer has seen so far.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  // The status of a final response whose body we declined to read; 0 while
  // the transfer goes on.
  long refused_status = 0;
};

long ResponseCode(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Headers of a response are complete. Informational answers and redirects
// are not final (libcurl goes on by itself); any other status than 200 is, and
// its body is of no interest, so the transfer stops here.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  auto* transfer = static_cast<Transfer*>(user);
  const long code = ResponseCode(transfer->curl);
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
  const long code = ResponseCode(transfer->curl);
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

// libcurl's text for `code`, with the detail of its error buffer, as one line.
absl::Status ClientError(CURLcode code, std::string detail) {
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    detail =
        absl::StrFormat("stopped after %d redirects", kMaxRedirectResponses);
  }
  for (char& c : detail) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!detail.empty() && detail.back() == ' ') detail.pop_back();
  std::string text = curl_easy_strerror(code);
  if (!detail.empty()) text += ": " + detail;
  return absl::UnavailableError(text);
}

// A set, non-empty variable replaces the default trust store location, as it
// does for OpenSSL itself; libcurl would otherwise use its built-in bundle.
void SetTrustStore(CURL* curl) {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file != nullptr && *file != '\0')
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (dir != nullptr && *dir != '\0')
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

absl::StatusOr<std::string> Get(const std::string& uri) {
  GlobalInit();

  // Parsed up front so that a URI without a scheme is refused instead of
  // being guessed to be http.
  UrlHandle url(curl_url());
  if (!url) return ClientError(CURLE_OUT_OF_MEMORY, "");
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, uri.c_str(), 0);
      uc != CURLUE_OK) {
    return ClientError(CURLE_URL_MALFORMAT, curl_url_strerror(uc));
  }

  EasyHandle curl(curl_easy_init());
  if (!curl) return ClientError(CURLE_FAILED_INIT, "");
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.curl = curl.get();

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // several probes run at once
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirectResponses - 1);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  SetTrustStore(h);

  const CURLcode result = curl_easy_perform(h);
  if (transfer.refused_status != 0) return StatusError(transfer.refused_status);
  if (result != CURLE_OK) return ClientError(result, error_buffer);
  if (const long code = ResponseCode(h); code != 200) return StatusError(code);
  return std::move(transfer.body);
}

}  // namespace monitor
