// The sign-in page at /enroll, its POST handler and the success page.
#include "enrollment/enroll_pages.h"

#include "enrollment/config_save_request.h"
#include "enrollment/enroll_request.h"
#include "foundation/agent_config.h"
#include "foundation/host.h"
#include "foundation/http_client.h"
#include "foundation/service_control.h"
#include "foundation/text.h"
#include "foundation/tray_log.h"
#include "webui/local_server.h"
#include "webui/logo.h"
#include "webui/response_writers.h"

namespace kelvo {

namespace {

constexpr const char* kJobsPagePathAndQuery = "/index.php?m=cloudstorage&page=kelvobackup&view=jobs";

constexpr const char* kDocumentStart = "<!doctype html>\n"
                                       "<html>\n"
                                       "<head>\n"
                                       "<meta charset=\"utf-8\">\n"
                                       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";

constexpr const char* kEnrollStyle =
    "<style>\n"
    "*{box-sizing:border-box}\n"
    "body{font-family:system-ui,-apple-system,Segoe UI,Roboto,Arial,sans-serif;background:#0b1220;color:#e2e8f0;"
    "margin:0;padding:24px}\n"
    ".card{max-width:520px;margin:0 auto;background:#0f172a;border:1px solid #334155;border-radius:14px;"
    "padding:22px}\n"
    ".row{margin:12px 0}\n"
    "label{display:block;font-size:13px;color:#cbd5e1;margin-bottom:6px}\n"
    "input{width:100%;max-width:100%;padding:10px 12px;border-radius:10px;border:1px solid #334155;"
    "background:#0b1220;color:#e2e8f0;box-sizing:border-box}\n"
    "button{width:100%;padding:11px 12px;border-radius:10px;border:0;background:#f97316;color:#111827;"
    "font-weight:700;cursor:pointer}\n"
    ".msg{margin-top:10px;color:#fbbf24;font-size:13px}\n"
    ".logo{display:flex;justify-content:center;margin-bottom:14px}\n"
    "</style>\n";

constexpr const char* kSuccessStyle =
    "<style>\n"
    "body{font-family:system-ui,-apple-system,sans-serif;background:#0b1220;color:#e2e8f0;padding:24px;margin:0}\n"
    ".card{max-width:520px;margin:0 auto;background:#0f172a;border:1px solid #334155;border-radius:14px;"
    "padding:22px}\n"
    "h2{margin:0 0 12px 0;color:#fff}\n"
    "p{margin:0 0 16px 0;color:#94a3b8;line-height:1.5}\n"
    ".next-step{background:#1e293b;border:1px solid #334155;border-radius:10px;padding:16px;margin-top:16px}\n"
    ".next-step h3{margin:0 0 8px 0;font-size:14px;color:#cbd5e1}\n"
    ".next-step p{margin:0 0 12px 0;font-size:13px}\n"
    ".btn{display:inline-block;padding:10px 20px;background:#f97316;color:#fff;text-decoration:none;"
    "border-radius:8px;font-weight:600;font-size:14px}\n"
    ".btn:hover{background:#ea580c}\n"
    ".check{color:#22c55e;font-size:48px;text-align:center;margin-bottom:16px}\n"
    "</style>\n";

void sendPage(webReply& res, std::string html) { res.setContent(std::move(html), kHTMLContentType); }

constexpr const char* kApprovalNeeded =
    "Enrollment succeeded, but saving agent.conf needs an administrator's approval. The enrollment is kept: "
    "approve to save it, without signing in again.";

// The end of an enrollment whose record is saved: the service is started and the success page shown.
void finishEnrollment(trayApp& app, webReply& res, std::string_view apiBaseURL) {
  // The service's outcome is recorded in the slot, then replaced below.
  if (Status started = controlService("start")) {
    app.setInfo(serviceDoneText("start"));
  } else {
    app.setErr(started.error().text());
  }
  app.setInfo("enrolled successfully");
  res.status = 200;
  renderSuccessPage(res, apiBaseURL);
}

}  // namespace

std::string buildJobsPageURL(std::string_view apiBaseURL) {
  auto parts = parseURL(trimTrailing(apiBaseURL, '/'));
  // The link is only ever to a web address: any other scheme would run in the page when clicked.
  if (!parts || !parts->isWeb()) return std::string("https://") + kAccountsHost + kJobsPagePathAndQuery;
  return parts->scheme + "://" + parts->authority + kJobsPagePathAndQuery;
}

void renderEnrollPage(webReply& res, std::string_view formToken, std::string_view message, bool offerApproval) {
  std::string html = kDocumentStart;
  html += "<title>Kelvo Backup Agent - Enroll</title>\n";
  html += kEnrollStyle;
  html += "</head>\n<body>\n";
  html += "<div class=\"card\">\n";
  html +=
      std::string("<div class=\"logo\"><img src=\"") + kLogoPath + "\" alt=\"Nuvaro\" style=\"height:34px\"></div>\n";
  html += "<h2 style=\"margin:0 0 6px 0\">Sign in to enroll this device</h2>\n";
  html += "<p style=\"margin:0 0 14px 0;color:#94a3b8;font-size:13px\">"
          "This registers your computer as an agent and enables backups.</p>\n";
  // Only a page this server sent knows the token, so other sites cannot post the forms.
  const std::string tokenField =
      std::string("<input type=\"hidden\" name=\"") + kFormTokenField + "\" value=\"" + htmlEscape(formToken) + "\">\n";
  html += "<form method=\"POST\" action=\"/enroll\">\n";
  html += tokenField;
  html += "<div class=\"row\"><label for=\"email\">Email</label>"
          "<input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"username\" required></div>\n";
  html += "<div class=\"row\"><label for=\"password\">Password</label>"
          "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" required>"
          "</div>\n";
  html += "<button type=\"submit\">Enroll</button>\n";
  if (!isBlank(message)) html += "<div class=\"msg\">" + htmlEscape(message) + "</div>\n";
  html += "</form>\n";
  if (offerApproval) {
    html += std::string("<form method=\"POST\" action=\"") + kEnrollSavePath + "\" class=\"row\">\n";
    html += tokenField;
    html += "<button type=\"submit\">Save with administrator approval</button>\n</form>\n";
  }
  html += "</div>\n</body>\n</html>\n";
  sendPage(res, std::move(html));
}

void renderSuccessPage(webReply& res, std::string_view apiBaseURL) {
  std::string html = kDocumentStart;
  html += "<title>Kelvo Backup Agent - Enrolled</title>\n";
  html += kSuccessStyle;
  html += "</head>\n<body>\n";
  html += "<div class=\"card\">\n";
  html += "<div class=\"check\">\u2713</div>\n";
  html += "<h2>Enrolled Successfully!</h2>\n";
  html += "<p>Your device has been enrolled. The backup service will start in the background.</p>\n";
  html += "<div class=\"next-step\">\n";
  html += "<h3>What's Next?</h3>\n";
  html += "<p>Return to the kelvo Cloud Backup Jobs page in your client area to create a new backup job for this "
          "device.</p>\n";
  // The new window gets no handle back to this loopback page.
  html += "<a class=\"btn\" href=\"" + htmlEscape(buildJobsPageURL(apiBaseURL)) +
          "\" target=\"_blank\" rel=\"noopener\">Create Backup Job \u2192</a>\n";
  html += "</div>\n</div>\n</body>\n</html>\n";
  sendPage(res, std::move(html));
}

routeTable enrollRoutes(trayApp& app) {
  return {
      {.path = kEnrollPath,
       .handler = [&app](const webRequest& req, webReply& res) { handleEnroll(app, req, res); },
       .formTokenPost = true,
       .methods = {"GET", "POST"},
       .page = true},
      {.path = kEnrollSavePath,
       .handler = [&app](const webRequest& req, webReply& res) { handleEnrollSave(app, req, res); },
       .formTokenPost = true,
       .methods = {"POST"}},
  };
}

void handleEnroll(trayApp& app, const webRequest& req, webReply& res) {
  if (req.method == "GET") {
    {
      configLock lock;
      prepareConfig(lock, app.configPath, kCompleteAndSave);
    }
    res.status = 200;
    renderEnrollPage(res, req.formToken, app.lastErrInfo());
    return;
  }

  auto form = readForm(req);
  const std::string email = trimSpace(form["email"]);
  const std::string password = form["password"];
  if (email.empty() || password.empty()) {
    res.status = 400;
    renderEnrollPage(res, req.formToken, "Missing required fields.");
    return;
  }

  // The request runs without the configuration lock: a slow or unreachable account API must not
  // hold up the status refresh, the menu's actions or another page. What it sends is read under
  // the lock; what it brings back is applied under the lock again, to the file as it is by then.
  agentConfig sent;
  {
    configLock lock;
    sent = prepareConfig(lock, app.configPath, kCompleteWithoutSaving).value_or(agentConfig{});
  }
  std::optional<Error> enrollError;
  std::optional<Error> saveError;
  std::string apiBaseURL;
  auto reply = enrollWithCredentials(sent.APIBaseURL, email, password, hostName(), sent.DeviceID, sent.InstallID,
                                     sent.DeviceName);
  if (!reply) {
    enrollError = reply.error();
  } else {
    // No other save of agent.conf may fall between this load and the save of the credentials.
    configLock lock;
    const agentConfig cfg = mergeEnrollment(loadConfig(app.configPath).value_or(sent), sent, *reply);
    if (auto saved = saveConfig(app.configPath, cfg); !saved) saveError = saved.error();
    apiBaseURL = cfg.APIBaseURL;
  }

  if (enrollError) {
    app.setErr(enrollError->text());
    res.status = 401;
    renderEnrollPage(res, req.formToken, "Enrollment failed: " + enrollError->text());
    return;
  }
  if (saveError) {
    app.setErr("failed to save agent.conf: " + saveError->text());
    res.status = 500;
    // The enrollment is kept, so that an administrator's approval saves it without a new sign-in.
    const configSaveRequest pending = saveRequestFor(sent, *reply);
    if (app.saveConfigElevated && validateSaveRequest(pending)) {
      app.keepPendingEnrollment(encodeSaveRequest(pending));
      renderEnrollPage(res, req.formToken, kApprovalNeeded, true);
      return;
    }
    renderEnrollPage(res, req.formToken,
                     "Enrollment succeeded but saving agent.conf failed. Please run the tray as Administrator and "
                     "try again.");
    return;
  }
  app.keepPendingEnrollment({});  // an enrollment kept for approval is outdated by this one
  finishEnrollment(app, res, apiBaseURL);
}

void handleEnrollSave(trayApp& app, const webRequest& req, webReply& res) {
  if (!app.saveConfigElevated) {
    res.status = 409;
    renderEnrollPage(res, req.formToken, "The tray already runs with administrator rights.");
    return;
  }
  const std::string pending = app.pendingEnrollment();
  if (pending.empty()) {
    res.status = 409;
    renderEnrollPage(res, req.formToken, "No enrollment is waiting to be saved; sign in to enroll this device.");
    return;
  }
  const elevatedSave save = app.saveConfigElevated(pending);
  using enum elevatedSave::outcome;
  if (save.Outcome == saved) {
    app.dropPendingEnrollment(pending);
    std::string apiBaseURL;
    {
      configLock lock;
      apiBaseURL = loadConfig(app.configPath).value_or(agentConfig{}).APIBaseURL;
    }
    finishEnrollment(app, res, apiBaseURL);
    return;
  }
  if (save.Outcome == declined) {
    res.status = 200;
    renderEnrollPage(res, req.formToken,
                     "Administrator approval was declined; agent.conf was not saved. The enrollment is kept: "
                     "approve to save it.",
                     true);
    return;
  }
  app.setErr("saving agent.conf with administrator approval failed: " + save.Error);
  res.status = 500;
  renderEnrollPage(res, req.formToken, "Saving agent.conf with administrator approval failed: " + save.Error, true);
}

}  // namespace kelvo
