// libcurl's entry points, POSIX body: the shared library is opened on the first request, not at start.
#include <dlfcn.h>

#include <string>

#include "foundation/curl_library.h"

namespace kelvo {

namespace {

// libcurl's shared-library name since its ABI 4 (2006), the ABI the program is built against.
constexpr const char* kCurlLibraryName = "libcurl.so.4";

// Looks a function up under its own name; the first one missing names the failure.
template <class F>
void lookUp(void* library, const char* name, F& out, std::string& missing) {
  if (!missing.empty()) return;
  out = reinterpret_cast<F>(dlsym(library, name));
  if (!out) missing = name;
}

Result<const curlEntryPoints*> openCurl() {
  // Never closed: the handles and the connection cache live as long as the process.
  void* library = dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    return fail(std::string("libcurl cannot be loaded: ") + (why ? why : kCurlLibraryName));
  }
  static curlEntryPoints points{};
  std::string missing;
#define KELVO_CURL_LOOK_UP(field, name) lookUp(library, #name, points.field, missing);
  KELVO_CURL_FUNCTIONS(KELVO_CURL_LOOK_UP)
#undef KELVO_CURL_LOOK_UP
  if (!missing.empty()) return fail(std::string(kCurlLibraryName) + " has no " + missing);
  if (CURLcode code = points.globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail(std::string("libcurl: ") + points.easyStrerror(code));
  return &points;
}

}  // namespace

Result<const curlEntryPoints*> loadCurl() {
  static const Result<const curlEntryPoints*> loaded = openCurl();
  return loaded;
}

}  // namespace kelvo
