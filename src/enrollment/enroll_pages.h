// The sign-in page at /enroll, its POST handler and the success page.
#pragma once

#include <string>
#include <string_view>

#include "tray_app.h"
#include "webui/local_server.h"
#include "webui/web_exchange.h"

namespace kelvo {

inline constexpr const char* kEnrollPath = "/enroll";
inline constexpr const char* kEnrollSavePath = "/enroll/save";

// The sign-in page and the approval button's target, with the rules each route needs: kEnrollPath is a
// page that takes GET and its form's POST, kEnrollSavePath a POST only; every POST carries the form token.
routeTable enrollRoutes(trayApp& app);

// GET: the sign-in form with the status slot's message. POST: enrolls, stores the credentials,
// starts the service, shows the success page. When agent.conf cannot be saved and the tray may ask for
// an administrator's approval, the enrollment is kept (app.keepPendingEnrollment) and the page offers
// that. The route takes no other method.
void handleEnroll(trayApp& app, const webRequest& req, webReply& res);

// The sign-in form, its forms carrying `formToken`; a non-blank message is shown, as text, below the
// button. With `offerApproval`, a second button posts to kEnrollSavePath.
void renderEnrollPage(webReply& res, std::string_view formToken, std::string_view message, bool offerApproval = false);

// POST (with the form token): saves the enrollment the tray kept (app.pendingEnrollment) through the
// saver started with an administrator's approval (app.saveConfigElevated), then starts the service
// and shows the success page, as a sign-in that saved does. A declined prompt or a failed save keeps
// the enrollment, with a message and the button again. The route takes no other method.
void handleEnrollSave(trayApp& app, const webRequest& req, webReply& res);

// The success page, linking to the client area's jobs page for `apiBaseURL`.
void renderSuccessPage(webReply& res, std::string_view apiBaseURL);

// "<scheme>://<host[:port]>/index.php?m=cloudstorage&page=kelvobackup&view=jobs" from the API base
// URL; the accounts host over HTTPS when that URL cannot be parsed.
std::string buildJobsPageURL(std::string_view apiBaseURL);

}  // namespace kelvo
