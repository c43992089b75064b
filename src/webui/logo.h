// The provider's wordmark, served at /assets/nuvaro-logo.svg from a constant in the program.
#pragma once

#include <string_view>

#include "webui/web_exchange.h"

namespace kelvo {

inline constexpr const char* kLogoPath = "/assets/nuvaro-logo.svg";

// An SVG document on a 1370 by 273 canvas.
extern const std::string_view kLogoSVG;

// Answers every method with the logo as image/svg+xml.
void handleLogo(const webRequest& req, webReply& res);

}  // namespace kelvo
