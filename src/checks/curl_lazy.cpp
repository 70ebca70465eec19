#include <cstdarg>
#include <string>

#include "checks/curl_easy.h"
#include "log/log.h"
#include "platform/dynamic_library.h"

// libcurl and what Debian's build of it pulls in (GnuTLS, Kerberos, LDAP,
// SSH...) cost every agent megabytes of memory, also one without an HTTP or
// certificate check. So the agent does not link it on Linux: the few entry
// points the checks use are defined here and forward to libcurl, which is
// loaded on the first call, that is by the first check. The checks call them
// as they would call libcurl. (The Windows build links a static libcurl
// instead, built for just what the checks need: curl_linked.cpp.)
namespace monitor::curl {
namespace {

// The library the build compiled against (libcurl4-openssl-dev).
constexpr char kLibrary[] = "libcurl.so.4";

struct Api {
  std::string error;  // empty once loaded
  CURLcode (*global_init)(long);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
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
void Resolve(const platform::DynamicLibrary& library, const char* name,
             F& entry, std::string& error) {
  absl::StatusOr<void*> address = library.Symbol(name);
  entry = address.ok() ? reinterpret_cast<F>(*address) : nullptr;
  if (!address.ok() && error.empty())
    error = std::string(address.status().message());
}

Api Load() {
  Api api{};
  absl::StatusOr<platform::DynamicLibrary> library =
      platform::DynamicLibrary::Open(kLibrary);
  if (!library.ok()) {
    api.error = std::string(library.status().message());
  } else {
    Resolve(*library, "curl_global_init", api.global_init, api.error);
    Resolve(*library, "curl_url", api.url, api.error);
    Resolve(*library, "curl_url_set", api.url_set, api.error);
    Resolve(*library, "curl_url_get", api.url_get, api.error);
    Resolve(*library, "curl_free", api.free, api.error);
    Resolve(*library, "curl_url_cleanup", api.url_cleanup, api.error);
    Resolve(*library, "curl_url_strerror", api.url_strerror, api.error);
    Resolve(*library, "curl_easy_init", api.easy_init, api.error);
    Resolve(*library, "curl_easy_setopt", api.easy_setopt, api.error);
    Resolve(*library, "curl_easy_getinfo", api.easy_getinfo, api.error);
    Resolve(*library, "curl_easy_perform", api.easy_perform, api.error);
    Resolve(*library, "curl_easy_cleanup", api.easy_cleanup, api.error);
    Resolve(*library, "curl_easy_strerror", api.easy_strerror, api.error);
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

absl::Status LibraryStatus() {
  if (Loaded()) return absl::OkStatus();
  return absl::UnavailableError(Curl().error);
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

CURLUcode(curl_url_get)(CURLU* url, CURLUPart part, char** content,
                        unsigned int flags) {
  return Loaded() ? Curl().url_get(url, part, content, flags)
                  : CURLUE_OUT_OF_MEMORY;
}

void(curl_free)(void* p) {
  if (Loaded()) Curl().free(p);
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
