// libcurl's entry points the HTTP client calls: linked into the Windows program, loaded on first use on POSIX.
#pragma once

#include <curl/curl.h>

#include "foundation/error.h"

namespace kelvo {

// The functions the client uses, as X(field, libcurl's name): one list for the table and both bodies.
#define KELVO_CURL_FUNCTIONS(X)                  \
  X(globalInit, curl_global_init)                \
  X(easyInit, curl_easy_init)                    \
  X(easyCleanup, curl_easy_cleanup)              \
  X(easyReset, curl_easy_reset)                  \
  X(easySetopt, curl_easy_setopt)                \
  X(easyGetinfo, curl_easy_getinfo)              \
  X(easyStrerror, curl_easy_strerror)            \
  X(easyEscape, curl_easy_escape)                \
  X(free, curl_free)                             \
  X(multiInit, curl_multi_init)                  \
  X(multiCleanup, curl_multi_cleanup)            \
  X(multiAddHandle, curl_multi_add_handle)       \
  X(multiRemoveHandle, curl_multi_remove_handle) \
  X(multiPerform, curl_multi_perform)            \
  X(multiPoll, curl_multi_poll)                  \
  X(multiInfoRead, curl_multi_info_read)         \
  X(slistAppend, curl_slist_append)              \
  X(slistFreeAll, curl_slist_free_all)           \
  X(url, curl_url)                               \
  X(urlCleanup, curl_url_cleanup)                \
  X(urlSet, curl_url_set)                        \
  X(urlGet, curl_url_get)                        \
  X(urlStrerror, curl_url_strerror)

// One pointer per libcurl function the client uses, each of libcurl's own type.
struct curlEntryPoints {
// A member's name cannot stand in parentheses.
#define KELVO_CURL_FIELD(field, name) decltype(&::name) field;  // NOLINT(bugprone-macro-parentheses)
  KELVO_CURL_FUNCTIONS(KELVO_CURL_FIELD)
#undef KELVO_CURL_FIELD
};

// libcurl, with curl_global_init done, or why it cannot be had. The first call loads it (thread-safe);
// every later call gives the same answer. An idle tray never makes a request, so on POSIX it never
// maps libcurl and the TLS, Kerberos and LDAP libraries libcurl brings along.
Result<const curlEntryPoints*> loadCurl();

}  // namespace kelvo
