// The browser's proxy settings on POSIX: none to read; the environment variables are the proxy settings here.
#include "foundation/proxy_settings.h"

namespace kelvo {

std::optional<browserProxySettings> browserProxy() { return std::nullopt; }

Result<autoProxyAnswer> resolveAutoProxy(const browserProxySettings&, const std::string&) {
  return fail("no automatic proxy configuration on this platform");
}

}  // namespace kelvo
