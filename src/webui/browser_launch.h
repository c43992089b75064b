// Opening an address in the user's default browser.
#pragma once

#include <string>

#include "foundation/error.h"

namespace kelvo {

// Starts the platform's URL handler for `url`, without waiting for it. Windows: rundll32.exe
// url.dll,FileProtocolHandler URL with a shown window (the browser inherits the show state).
// Elsewhere: xdg-open URL when it is on PATH, otherwise the same rundll32.exe command (so stand-ins
// can take its place).
Status launchBrowser(const std::string& url);

}  // namespace kelvo
