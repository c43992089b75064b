// libcurl's entry points, Windows body: the static libcurl is linked into the program.
#include <string>

#include "foundation/curl_library.h"

namespace kelvo {

Result<const curlEntryPoints*> loadCurl() {
  static const curlEntryPoints points{
#define KELVO_CURL_LINKED(field, name) .field = &(name),
      KELVO_CURL_FUNCTIONS(KELVO_CURL_LINKED)
#undef KELVO_CURL_LINKED
  };
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return fail(std::string("libcurl: ") + curl_easy_strerror(init));
  return &points;
}

}  // namespace kelvo
