// What the HTTP probe and the certificate fetch share of libcurl: handle
// ownership, the process-wide initialisation, URI parsing, the redirect
// limit and the error texts. Private to checks/.
#ifndef MONITOR_CHECKS_CURL_EASY_H_
#define MONITOR_CHECKS_CURL_EASY_H_

#include <curl/curl.h>

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace monitor::curl {

// Every exchange, redirects and body included, ends within this time.
inline constexpr long kTimeoutMs = 10'000;

// A chain gives up once this many responses in a row were redirects. libcurl
// counts the redirects it has followed instead, which is one fewer.
inline constexpr long kMaxRedirectResponses = 10;

struct Deleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, Deleter>;
using UrlHandle = std::unique_ptr<CURLU, Deleter>;

// Whether libcurl can be used: an error saying why not when it could not be
// loaded (curl_lazy.cpp, which logs that once), else OK.
absl::Status LibraryStatus();

// Initialises libcurl once per process; safe from any thread.
void GlobalInit();

// Parses `uri` up front, so that a URI without a scheme is refused instead
// of being guessed to be http.
absl::StatusOr<UrlHandle> ParseUri(const std::string& uri);

// A new handle for a GET of `url` limited to http and https (redirects
// too), following redirects up to the limit, within the time limit, without
// signals (several run at once), writing its error detail to
// `error_buffer` (CURL_ERROR_SIZE bytes, owned by the caller). Fails when
// libcurl refuses the limit on schemes.
absl::StatusOr<EasyHandle> NewGet(CURLU* url, char* error_buffer);

// Sets a security option of `curl` (the schemes allowed, the TLS floor, the
// trust locations), which must not be lost quietly: an error naming the
// option and libcurl's reason when libcurl refuses it (an older or
// differently built libcurl), so that the exchange is not made without it.
absl::Status SetSecurityOption(CURL* curl, CURLoption option, const char* name,
                               long value);
absl::Status SetSecurityOption(CURL* curl, CURLoption option, const char* name,
                               const char* value);

// The status code of the response being received or last received.
long ResponseCode(CURL* curl);

// The host of the URL being fetched (after a redirect, the new one's): a
// name, or an IP address without brackets. Empty when libcurl cannot say.
std::string UrlHost(CURL* curl);

// The error of a failed transfer as one line: the detail of libcurl's error
// buffer when it has one, else libcurl's short text for `code`; too many
// redirects reads "stopped after 10 redirects".
absl::Status ClientError(CURLcode code, std::string detail);

}  // namespace monitor::curl

#endif  // MONITOR_CHECKS_CURL_EASY_H_
