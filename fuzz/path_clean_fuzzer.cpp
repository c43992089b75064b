// The server's path clean-up on any request path: rooted, no empty, "." or ".." segment left, and
// cleaning a clean path changes nothing (so a redirect never leads to another redirect).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "webui/local_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = kelvo::cleanPath(path);
  FUZZ_CHECK(clean.starts_with('/'));
  FUZZ_CHECK(kelvo::cleanPath(clean) == clean);
  std::string_view rest = std::string_view(clean).substr(1);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    // Only a kept trailing slash may leave an empty last segment.
    FUZZ_CHECK(!segment.empty() || slash == std::string_view::npos);
    FUZZ_CHECK(segment != "." && segment != "..");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return 0;
}
