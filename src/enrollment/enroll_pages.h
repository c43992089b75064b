// The sign-in page at /enroll, its POST handler and the success page.
#pragma once

#include <string>
#include <string_view>

#include "tray_app.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kelvo {

inline constexpr const char* kEnrollPath = "/enroll";
inline constexpr const char* kEnrollElevatePath = "/enroll/elevate";

// GET: the sign-in form with the status slot's message. POST: enrolls, stores the credentials,
// starts the service, shows the success page. Any other method: 405 with an empty body.
void handleEnroll(trayApp& app, const httplib::Request& req, httplib::Response& res);

// The sign-in form; a non-blank message is shown, as text, below the button. With `offerElevation`, a
// second button posts to kEnrollElevatePath.
void renderEnrollPage(httplib::Response& res, std::string_view message, bool offerElevation = false);

// POST (with the form token): starts the tray again with an administrator's rights (app.startElevated);
// that start takes over from this tray and opens the sign-in page itself. A declined prompt leaves
// everything as it was, with a message and the button again. Any other method: 405 with an empty body.
void handleEnrollElevate(trayApp& app, const httplib::Request& req, httplib::Response& res);

// The success page, linking to the client area's jobs page for `apiBaseURL`.
void renderSuccessPage(httplib::Response& res, std::string_view apiBaseURL);

// "<scheme>://<host[:port]>/index.php?m=cloudstorage&page=kelvobackup&view=jobs" from the API base
// URL; the accounts host over HTTPS when that URL cannot be parsed.
std::string buildJobsPageURL(std::string_view apiBaseURL);

}  // namespace kelvo
