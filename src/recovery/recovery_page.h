// The "Create Recovery Media" page: one fixed document whose script works through the JSON endpoints.
#pragma once

#include "tray_app.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kelvo {

// The address the page offers until the user types another.
extern const char* const kDefaultRecoveryImageURL;
// The whole document, styles and script included.
extern const char* const kRecoveryPageHTML;

// Writes the page unchanged, as "text/html; charset=utf-8".
void renderRecoveryPage(httplib::Response& res);
// "/recovery": GET only; any other method gets 405 with an empty body.
void handleRecovery(trayApp& app, const httplib::Request& req, httplib::Response& res);

}  // namespace kelvo
