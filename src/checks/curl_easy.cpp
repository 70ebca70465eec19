#include "checks/curl_easy.h"

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include "absl/strings/str_format.h"
#include "log/log.h"

// libcurl and what Debian's build of it pulls in (GnuTLS, Kerberos, LDAP,
// SSH...) cost every agent megabytes of memory, also one without an HTTP or
// certificate check. So the agent does not link it: the few entry points the
// checks use are defined here and forward to libcurl, which is loaded on the
// first call, that is by the first check. The checks call them as they would
// call libcurl.
namespace monitor::curl {
namespace {

// The library the build compiled against (libcurl4-openssl-dev).
constexpr char kLibrary[] = "libcurl.so.4";

struct Api {
  std::string error;  // empty once loaded
  CURLcode (*global_init)(long);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  void (*url_cleanup)(CURLU*);
  const char* (*url_strerror)(CURLUcode);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
};

template <typename F>
bool Resolve(void* library, const char* name, F& entry, std::string& error) {
  entry = reinterpret_cast<F>(dlsym(library, name));
  if (entry == nullptr && error.empty()) error = dlerror();
  return entry != nullptr;
}

Api Load() {
  Api api{};
  // Never unloaded: handles and callbacks live as long as the process.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    api.error = dlerror();
  } else {
    Resolve(library, "curl_global_init", api.global_init, api.error);
    Resolve(library, "curl_url", api.url, api.error);
    Resolve(library, "curl_url_set", api.url_set, api.error);
    Resolve(library, "curl_url_cleanup", api.url_cleanup, api.error);
    Resolve(library, "curl_url_strerror", api.url_strerror, api.error);
    Resolve(library, "curl_easy_init", api.easy_init, api.error);
    Resolve(library, "curl_easy_setopt", api.easy_setopt, api.error);
    Resolve(library, "curl_easy_getinfo", api.easy_getinfo, api.error);
    Resolve(library, "curl_easy_perform", api.easy_perform, api.error);
    Resolve(library, "curl_easy_cleanup", api.easy_cleanup, api.error);
    Resolve(library, "curl_easy_strerror", api.easy_strerror, api.error);
  }
  if (!api.error.empty()) {
    api.error = "libcurl cannot be loaded, HTTP and certificate checks fail: " +
                api.error;
    MC_LOG_ERROR(api.error);
  }
  return api;
}

const Api& Curl() {
  static const Api api = Load();
  return api;
}

bool Loaded() { return Curl().error.empty(); }

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

absl::StatusOr<UrlHandle> ParseUri(const std::string& uri) {
  if (!Loaded()) return absl::UnavailableError(Curl().error);
  UrlHandle url(curl_url());
  if (!url) return ClientError(CURLE_OUT_OF_MEMORY, "");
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
  if (!Loaded()) return absl::UnavailableError(Curl().error);
  EasyHandle curl(curl_easy_init());
  if (!curl) return ClientError(CURLE_FAILED_INIT, "");
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirectResponses - 1);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  return curl;
}

long ResponseCode(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

absl::Status ClientError(CURLcode code, std::string detail) {
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    detail =
        absl::StrFormat("stopped after %d redirects", kMaxRedirectResponses);
  }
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

// The entry points, under libcurl's own names. The parentheses keep curl.h's
// type-checking macros of the same names out of the definitions. Without the
// library each fails as libcurl would on a failed allocation.
using monitor::curl::Curl;
using monitor::curl::Loaded;

extern "C" {

CURLcode(curl_global_init)(long flags) {
  return Loaded() ? Curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURLU*(curl_url)() { return Loaded() ? Curl().url() : nullptr; }

CURLUcode(curl_url_set)(CURLU* url, CURLUPart part, const char* content,
                        unsigned int flags) {
  return Loaded() ? Curl().url_set(url, part, content, flags)
                  : CURLUE_OUT_OF_MEMORY;
}

void(curl_url_cleanup)(CURLU* url) {
  if (Loaded()) Curl().url_cleanup(url);
}

const char*(curl_url_strerror)(CURLUcode code) {
  return Loaded() ? Curl().url_strerror(code) : Curl().error.c_str();
}

CURL*(curl_easy_init)() { return Loaded() ? Curl().easy_init() : nullptr; }

// The option's number says the type of its value (curl.h's CURLOPTTYPE_*).
CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  if (!Loaded()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = Curl().easy_setopt(curl, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = Curl().easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {  // object, string, function and blob pointers
    result = Curl().easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every query takes a pointer to where the answer goes.
CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  if (!Loaded()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode result = Curl().easy_getinfo(curl, info, va_arg(args, void*));
  va_end(args);
  return result;
}

CURLcode(curl_easy_perform)(CURL* curl) {
  return Loaded() ? Curl().easy_perform(curl) : CURLE_FAILED_INIT;
}

void(curl_easy_cleanup)(CURL* curl) {
  if (Loaded()) Curl().easy_cleanup(curl);
}

const char*(curl_easy_strerror)(CURLcode code) {
  return Loaded() ? Curl().easy_strerror(code) : Curl().error.c_str();
}

}  // extern "C"
