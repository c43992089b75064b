// The provider's wordmark, served at /assets/nuvaro-logo.svg from a constant in the program.
#include "webui/logo.h"

#include <string>

namespace kelvo {

// A rounded orange mark holding an arch, then the name set in a heavy sans-serif, drawn for the
// pages' dark background.
const std::string_view kLogoSVG =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="1370" height="273" viewBox="0 0 1370 273" role="img" aria-label="Nuvaro">
  <title>Nuvaro</title>
  <rect x="8" y="8" width="257" height="257" rx="58" fill="#f97316"/>
  <path d="M78 206V126a58 58 0 0 1 116 0v80" fill="none" stroke="#ffffff" stroke-width="34" stroke-linecap="round" stroke-linejoin="round"/>
  <circle cx="194" cy="72" r="19" fill="#0b1220"/>
  <text x="330" y="204" font-family="Segoe UI, system-ui, -apple-system, Roboto, Arial, sans-serif" font-size="196" font-weight="700" letter-spacing="-3" fill="#f1f5f9">nuvaro</text>
</svg>
)svg";

void handleLogo(const webRequest&, webReply& res) { res.setContent(std::string(kLogoSVG), "image/svg+xml"); }

}  // namespace kelvo
