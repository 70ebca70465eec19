/*
 * Prepares libcurl handles for a transfer that the caller completes and performs, and reads
 * results back from them. The order is GlobalInit, ParseUri, NewGet with the parsed URL, then
 * ClientError if the transfer fails. ResponseCode and UrlHost also serve callbacks while it runs.
 * Smart pointers own the handles, so an early error return releases them.
 */
#include "checks/curl_easy.h"

#include <mutex>
#include <utility>

#include "absl/strings/str_format.h"

namespace monitor::curl {

void GlobalInit() {
  // Threads arriving together wait here until the one initialisation has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

absl::StatusOr<UrlHandle> ParseUri(const std::string& uri) {
  if (absl::Status loaded = LibraryStatus(); !loaded.ok()) return loaded;
  UrlHandle url(curl_url());
  if (!url) return ClientError(CURLE_OUT_OF_MEMORY, "");
  // Flags of 0 ask for no default or guessed scheme, so "example.com/a" is an error here.
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, uri.c_str(), 0);
      uc != CURLUE_OK) {
    // The parser's own text is terse ("Bad hostname"): say it is the URI.
    return absl::InvalidArgumentError(
        std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)) + ": " +
        curl_url_strerror(uc));
  }
  return url;
}

absl::StatusOr<EasyHandle> NewGet(CURLU* url, char* error_buffer) {
  if (absl::Status loaded = LibraryStatus(); !loaded.ok()) return loaded;
  EasyHandle curl(curl_easy_init());
  if (!curl) return ClientError(CURLE_FAILED_INIT, "");
  CURL* h = curl.get();
  // The handle only borrows `url`, which must stay alive until the transfer ends.
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  for (const auto& [option, name] :
       {std::pair{CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR"},
        std::pair{CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR"}}) {
    if (absl::Status set = SetSecurityOption(h, option, name, "http,https");
        !set.ok()) {
      return set;
    }
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // With 10 - 1 = 9, nine redirects are followed and the tenth redirect response ends the
  // transfer.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirectResponses - 1);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps a proxy's CONNECT answer away from the header callback, which judges the server's
  // responses.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  return curl;
}

namespace {

absl::Status Refused(const char* name, CURLcode code) {
  return absl::FailedPreconditionError(absl::StrFormat(
      "libcurl refused %s: %s", name, curl_easy_strerror(code)));
}

}  // namespace

// curl_easy_setopt is variadic and converts nothing, so the two overloads fix the argument as a
// long or a pointer.
absl::Status SetSecurityOption(CURL* curl, CURLoption option, const char* name,
                               long value) {
  const CURLcode code = curl_easy_setopt(curl, option, value);
  return code == CURLE_OK ? absl::OkStatus() : Refused(name, code);
}

absl::Status SetSecurityOption(CURL* curl, CURLoption option, const char* name,
                               const char* value) {
  const CURLcode code = curl_easy_setopt(curl, option, value);
  return code == CURLE_OK ? absl::OkStatus() : Refused(name, code);
}

long ResponseCode(CURL* curl) {
  // Stays 0 when no response has arrived.
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::string UrlHost(CURL* curl) {
  char* url = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK ||
      url == nullptr) {
    return "";
  }
  UrlHandle parsed(curl_url());
  char* host = nullptr;
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return "";
  }
  // Copied so that the parser's allocation can be freed at once; `url` belongs to the handle and
  // is not freed.
  std::string text(host);
  curl_free(host);
  // "[::1]" has five characters, and the middle three, "::1", are kept.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

absl::Status ClientError(CURLcode code, std::string detail) {
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    detail =
        absl::StrFormat("stopped after %d redirects", kMaxRedirectResponses);
  }
  // A break at the end becomes a space and is trimmed below, so a blank detail falls back to the
  // short text.
  for (char& c : detail) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!detail.empty() && detail.back() == ' ') detail.pop_back();
  // The detail already says what the short text would; both together read
  // the same thing twice in a notice.
  return absl::UnavailableError(detail.empty() ? curl_easy_strerror(code)
                                               : detail);
}

}  // namespace monitor::curl
