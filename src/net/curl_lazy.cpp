// libcurl is loaded on its first use rather than at start: its dependency
// chain (two TLS stacks, LDAP, SASL, SSH, RTMP) costs about 30 ms before
// main() and several megabytes that nothing needs until the first request.
//
// This file defines the libcurl functions the program calls; each forwards
// to the real one, resolved once from libcurl.so.4. When the library cannot
// be loaded, every call fails the way libcurl reports a failed set-up (null
// handles, CURLE_FAILED_INIT), and curl_easy_strerror names the cause.
// The type-checking macros would rename the definitions below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace {

struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_free) free = nullptr;
  bool loaded = false;
  std::string error;
};

template <typename F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

const CurlApi& api() {
  static CurlApi a;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      a.error = std::string("the network library could not be loaded: ") + (e ? e : "libcurl.so.4");
      return;
    }
    bool ok = resolve(lib, "curl_global_init", a.global_init) && resolve(lib, "curl_easy_strerror", a.easy_strerror) &&
              resolve(lib, "curl_easy_init", a.easy_init) && resolve(lib, "curl_easy_cleanup", a.easy_cleanup) &&
              resolve(lib, "curl_easy_setopt", a.easy_setopt) && resolve(lib, "curl_easy_perform", a.easy_perform) &&
              resolve(lib, "curl_easy_getinfo", a.easy_getinfo) && resolve(lib, "curl_slist_append", a.slist_append) &&
              resolve(lib, "curl_slist_free_all", a.slist_free_all) && resolve(lib, "curl_share_init", a.share_init) &&
              resolve(lib, "curl_share_setopt", a.share_setopt) &&
              resolve(lib, "curl_share_cleanup", a.share_cleanup) && resolve(lib, "curl_url", a.url) &&
              resolve(lib, "curl_url_cleanup", a.url_cleanup) && resolve(lib, "curl_url_get", a.url_get) &&
              resolve(lib, "curl_url_set", a.url_set) && resolve(lib, "curl_free", a.free);
    if (!ok) {
      a.error = "the network library is too old: a function is missing from libcurl.so.4";
      return;
    }
    a.loaded = true;
  });
  return a;
}

}  // namespace

// Hidden: the executable exports its symbols (GModule asks for that), and
// libcurl's own calls into its interface must reach libcurl, not these.
#define QARN_CURL_FORWARD extern "C" __attribute__((visibility("hidden")))

QARN_CURL_FORWARD CURLcode curl_global_init(long flags) {
  const auto& a = api();
  return a.loaded ? a.global_init(flags) : CURLE_FAILED_INIT;
}

QARN_CURL_FORWARD const char* curl_easy_strerror(CURLcode code) {
  const auto& a = api();
  return a.loaded ? a.easy_strerror(code) : a.error.c_str();
}

QARN_CURL_FORWARD CURL* curl_easy_init(void) {
  const auto& a = api();
  return a.loaded ? a.easy_init() : nullptr;
}

// Handles exist only once the library is loaded, so these need no check.
QARN_CURL_FORWARD void curl_easy_cleanup(CURL* h) {
  if (h) api().easy_cleanup(h);
}

QARN_CURL_FORWARD CURLcode curl_easy_perform(CURL* h) {
  return h ? api().easy_perform(h) : CURLE_BAD_FUNCTION_ARGUMENT;
}

// The value's type follows from the option's number range, as libcurl
// itself reads it.
QARN_CURL_FORWARD CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!h) return CURLE_BAD_FUNCTION_ARGUMENT;
  const auto& a = api();
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = a.easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = a.easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Fn = void (*)();
    rc = a.easy_setopt(h, option, va_arg(ap, Fn));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = a.easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = a.easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every kind of information is written through a pointer.
QARN_CURL_FORWARD CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!h) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = api().easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

QARN_CURL_FORWARD curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  const auto& a = api();
  return a.loaded ? a.slist_append(list, s) : nullptr;
}

QARN_CURL_FORWARD void curl_slist_free_all(curl_slist* list) {
  if (list) api().slist_free_all(list);
}

QARN_CURL_FORWARD CURLSH* curl_share_init(void) {
  const auto& a = api();
  return a.loaded ? a.share_init() : nullptr;
}

QARN_CURL_FORWARD CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  if (!share) return CURLSHE_INVALID;
  const auto& a = api();
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = a.share_setopt(share, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC: {
      using Fn = void (*)();
      rc = a.share_setopt(share, option, va_arg(ap, Fn));
      break;
    }
    default:
      rc = a.share_setopt(share, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}

QARN_CURL_FORWARD CURLSHcode curl_share_cleanup(CURLSH* share) {
  return share ? api().share_cleanup(share) : CURLSHE_INVALID;
}

QARN_CURL_FORWARD CURLU* curl_url(void) {
  const auto& a = api();
  return a.loaded ? a.url() : nullptr;
}

QARN_CURL_FORWARD void curl_url_cleanup(CURLU* u) {
  if (u) api().url_cleanup(u);
}

QARN_CURL_FORWARD CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return u ? api().url_get(u, part, out, flags) : CURLUE_BAD_HANDLE;
}

QARN_CURL_FORWARD CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* value, unsigned int flags) {
  return u ? api().url_set(u, part, value, flags) : CURLUE_BAD_HANDLE;
}

QARN_CURL_FORWARD void curl_free(void* p) {
  if (p) api().free(p);
}
