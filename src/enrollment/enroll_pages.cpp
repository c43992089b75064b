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

// The pages' files (src/enrollment/pages/), built in.
#include "pages/enroll.html.h"
#include "pages/enroll_approval.html.h"
#include "pages/enroll_message.html.h"
#include "pages/success.html.h"

namespace kelvo {

namespace {

constexpr const char* kJobsPagePathAndQuery = "/index.php?m=cloudstorage&page=kelvobackup&view=jobs";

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
  // Only a page this server sent knows the token, so other sites cannot post the forms.
  const std::string token = htmlEscape(formToken);
  const std::string messageBlock =
      isBlank(message) ? std::string() : fillPage(kEnrollMessageFile, {{"text", htmlEscape(message)}});
  const std::string approval =
      offerApproval
          ? fillPage(kEnrollApprovalFile,
                     {{"save_path", kEnrollSavePath}, {"form_token_field", kFormTokenField}, {"form_token", token}})
          : std::string();
  sendPage(res, fillPage(kEnrollPageFile, {{"logo_path", kLogoPath},
                                           {"form_token_field", kFormTokenField},
                                           {"form_token", token},
                                           {"message", messageBlock},
                                           {"approval", approval}}));
}

void renderSuccessPage(webReply& res, std::string_view apiBaseURL) {
  // The link opens a new window, which gets no handle back to this loopback page.
  sendPage(res, fillPage(kSuccessPageFile, {{"jobs_url", htmlEscape(buildJobsPageURL(apiBaseURL))}}));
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
