// The "Create Recovery Media" page: one fixed document whose script works through the JSON endpoints.
#pragma once

#include <string>

#include "webui/web_exchange.h"

namespace kelvo {

// The address the page offers until the user types another.
extern const char* const kDefaultRecoveryImageURL;
// The whole document (pages/recovery.html, offering kDefaultRecoveryImageURL), styles and script included.
const std::string& recoveryPageHTML();

// Writes the page unchanged, as "text/html; charset=utf-8".
void renderRecoveryPage(webReply& res);
// "/recovery" (the route takes GET only): the page.
void handleRecovery(const webRequest& req, webReply& res);

}  // namespace kelvo
