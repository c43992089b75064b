// The /enroll handler and its pages: GET and POST flows, status codes, agent.conf, the status slot.
#include "enrollment/enroll_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "enrollment/config_save_request.h"
#include "foundation/agent_config.h"
#include "foundation/host.h"
#include "foundation/http_client.h"
#include "loopback_server.h"
#include "test_support.h"
#include "tray/desktop_actions.h"
#include "tray/tray_menu.h"
#include "ui_session.h"
#include "webui/local_server.h"
#include "webui/response_writers.h"

namespace kelvo {
namespace {

using testing::fakeTools;
using testing::loopbackServer;
using testing::readFile;
using testing::scopedEnv;
using testing::tempDir;
using testing::writeFile;

// The token the server gives its handlers, for the pages' forms.
const std::string kFormToken = std::string(64, 'f');

// The tests call the enrollment handlers directly with built requests, and go through a real local
// server where the method decides the answer. A loopback server plays the account API, a fake
// sc.exe records service starts, and agent.conf lives in a temporary folder. A successful POST
// runs from the form to the API, then to the file, the service start and the result page, while
// the status slot in trayApp carries the outcome to the next GET. If the save fails, trayApp can
// keep the encoded enrollment, which the approval button's POST later hands to saveConfigElevated.
webRequest getRequest() {
  webRequest req;
  req.method = "GET";
  req.path = "/enroll";
  req.formToken = kFormToken;
  return req;
}

// googletest builds a new fixture for each test, so the folder, the status slot, the kept
// enrollment and the recorded calls start afresh. Tests that need another starting file overwrite
// configPath themselves.
class EnrollPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This handler runs on a thread of the loopback server while the test thread waits inside the
    // POST. It holds mu throughout, duringRequest included, so a duringRequest hook must not call
    // setReply or send another login request: either would wait for the same mutex.
    api.server.Post("/api/agent_login.php", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      sentBodies.push_back(req.body);
      // The hook runs before the reply is set, which places it after the handler has sent its
      // request and before it learns the outcome.
      if (duringRequest) duringRequest();
      res.set_content(reply, "application/json");
    });
    api.start();
    tools.install("sc.exe");
    tools.script("sc.exe", "out [SC] StartService SUCCESS\nexit 0\n");
    // The file starts with an identity, an old client id and a pending enrollment with its
    // password. Later tests can then tell what a success keeps, replaces or clears.
    writeFile(configPath, "api_base_url: " + api.url("/api") +
                              "\ndevice_id: dev-1\ninstall_id: inst-1\ndevice_name: Office PC\nclient_id: old-client\n"
                              "enrollment_token: pending-token\nenroll_email: pre@example.com\n"
                              "enroll_password: pre-secret\n");
  }

  // The lock is needed because the server's thread reads reply.
  void setReply(std::string body) {
    std::lock_guard lock(mu);
    reply = std::move(body);
  }

  // The handler is called without a server in between, so routing and the 405 answers are not
  // exercised here; OtherMethodsGet405WithEmptyBody covers those.
  webReply get() {
    webReply res;
    handleEnroll(app, getRequest(), res);
    return res;
  }

  // The body has to be form-encoded already, with "+" for a space and "%40" for "@"; it is passed
  // on as it is.
  webReply post(const std::string& body) {
    webRequest req = getRequest();
    req.method = "POST";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = body;
    webReply res;
    handleEnroll(app, req, res);
    return res;
  }

  // A failed load is recorded as a test failure, and value_or then yields an empty configuration,
  // so that the caller's further checks still run instead of reading a missing value.
  agentConfig stored() {
    auto cfg = loadConfig(configPath);
    EXPECT_TRUE(cfg) << cfg.error().text();
    return cfg.value_or(agentConfig{});
  }

  // Whether the page has the button that asks for an administrator's approval to save, posting the form token.
  static bool offersApproval(const std::string& html) {
    // The search is narrowed to the text of this one form. The sign-in form holds the same form
    // token, so looking through the whole page would accept an approval form without one.
    size_t at = html.find("<form method=\"POST\" action=\"/enroll/save\"");
    if (at == std::string::npos) return false;
    const std::string form = html.substr(at, html.find("</form>", at) - at);
    return form.find("name=\"form_token\" value=\"" + kFormToken + "\"") != std::string::npos &&
           form.find("<button type=\"submit\">Save with administrator approval</button>") != std::string::npos;
  }

  // The text of the page's message block, or nullopt when it has none.
  static std::optional<std::string> messageBlock(const std::string& html) {
    size_t at = html.find("<div class=\"msg\">");
    if (at == std::string::npos) return std::nullopt;
    at += std::string("<div class=\"msg\">").size();
    // The text is returned as it stands in the HTML, still escaped, so callers compare it with
    // escaped text. It ends at the first closing div, which means the block must not contain a div
    // of its own.
    return html.substr(at, html.find("</div>", at) - at);
  }

  // Both spellings are emptied so that a proxy set on the machine running the tests does not come
  // between the client and the loopback server.
  scopedEnv noProxy1{"HTTP_PROXY", ""}, noProxy2{"http_proxy", ""};
  tempDir dir;
  scopedEnv programData{"ProgramData", dir.path()};
  // Members are initialized in the order they are declared: dir has to come before this path, and
  // the path before app, which is built from it.
  std::string configPath = dir.file("agent.conf");
  fakeTools tools;
  trayApp app{configPath};
  std::mutex mu;
  std::string reply;
  std::vector<std::string> sentBodies;
  std::function<void()> duringRequest;
  // Declared last, the server is destroyed first, before the mutex, the strings and the hook that
  // its request handler uses.
  loopbackServer api;
};

TEST_F(EnrollPageTest, GetShowsTheFormAndPreparesTheConfiguration) {
  // This replaces the file from SetUp with one that lacks an address and an identity, so there is
  // something for the GET to complete.
  writeFile(configPath, "client_id: c\n");
  app.setInfo("service start ok");
  auto res = get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = res.body;
  for (const char* part : {
           "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
           "<title>Kelvo Backup Agent - Enroll</title>",
           "<img src=\"/assets/nuvaro-logo.svg\" alt=\"Nuvaro\" style=\"height:34px\">",
           "Sign in to enroll this device</h2>",
           "This registers your computer as an agent and enables backups.</p>",
           "<form method=\"POST\" action=\"/enroll\">",
           "name=\"email\" type=\"email\" autocomplete=\"username\" required",
           "name=\"password\" type=\"password\" autocomplete=\"current-password\" required",
           "<button type=\"submit\">Enroll</button>",
           "button{width:100%;padding:11px 12px;border-radius:10px;border:0;background:#f97316;color:#111827;",
       }) {
    // The parts are looked for separately, which pins the wording and the attributes but leaves
    // the layout between them free.
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  EXPECT_NE(html.find("name=\"form_token\" value=\"" + kFormToken + "\""), std::string::npos);
  EXPECT_EQ(messageBlock(html), "service start ok");

  // The GET completed and saved the record: default address, identity; the rest kept.
  agentConfig cfg = stored();
  EXPECT_EQ(cfg.APIBaseURL, defaultAPIBaseURL());
  // The file had no device_id, so a stored id of 36 characters must have been made and saved
  // during the GET.
  EXPECT_EQ(cfg.DeviceID.size(), 36u);
  EXPECT_EQ(cfg.ClientID, "c");

  // No message, no block.
  trayApp fresh{configPath};
  // The reply is replaced by an empty one, so that nothing of the first page can remain in what is
  // checked.
  res = webReply();
  handleEnroll(fresh, getRequest(), res);
  EXPECT_EQ(messageBlock(res.body), std::nullopt);
}

// The routes as the tray serves them: a method a handler does not serve gets 405 with an empty body,
// and the handler does not run (agent.conf is not even prepared).
TEST_F(EnrollPageTest, OtherMethodsGet405WithEmptyBody) {
  tools.install("rundll32.exe");
  scopedEnv onlyStandIns{"PATH", tools.dir()};  // so that no desktop browser opens
  localServer server([](const std::string&) {}, enrollRoutes(app));
  server.open(kEnrollPath, "openEnrollUI");
  const testing::uiSession session = testing::openSession(server);
  ASSERT_FALSE(session.empty());
  // The snapshot is taken after the page was opened, so any difference found later comes from the
  // refused requests.
  const std::string before = readFile(configPath);
  httplib::Client cli("127.0.0.1", testing::listeningPort(server));
  // The two paths serve different methods: GET is fine for the page but refused on the save path,
  // where the button posts.
  for (auto [method, path] : {std::pair<std::string, std::string>{"PUT", kEnrollPath},
                              {"DELETE", kEnrollPath},
                              {"HEAD", kEnrollPath},
                              {"PATCH", kEnrollPath},
                              {"GET", kEnrollSavePath},
                              {"PUT", kEnrollSavePath}}) {
    SCOPED_TRACE(method + " " + path);
    httplib::Request req;
    req.method = method;
    req.path = path;
    // The session's headers go along, so that the refusal is due to the method and not to a
    // request without a session.
    req.headers = session.headers();
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->body, "");
  }
  EXPECT_EQ(readFile(configPath), before);
  // The page itself is served, with the server's own form token in its forms.
  auto page = cli.Get(kEnrollPath, session.headers());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("name=\"form_token\" value=\"" + server.formToken() + "\""), std::string::npos);
}

TEST_F(EnrollPageTest, MissingFieldsAre400AndNotKept) {
  app.setInfo("previous outcome");
  // The bodies decode to an e-mail of three spaces, an empty password, no e-mail field, nothing at
  // all, and an e-mail of U+3000, the ideographic space. The last one requires the trimming to
  // know Unicode spaces and not just ASCII ones.
  for (std::string body :
       {"email=+++&password=pw", "email=a%40b.example&password=", "password=pw", "", "email=%E3%80%80&password=pw"}) {
    SCOPED_TRACE(body);
    auto res = post(body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(messageBlock(res.body), "Missing required fields.");
  }
  // The fields are checked before the account API is contacted, so no login request went out.
  EXPECT_TRUE(sentBodies.empty());
  // The message about missing fields belongs to its own reply; the slot still holds the outcome
  // from before.
  EXPECT_EQ(messageBlock(get().body), "previous outcome");
}

TEST_F(EnrollPageTest, FailedEnrollmentIs401AndTheNextGetShowsTheErrorAlone) {
  // The message holds "<", ">" and "&", so that a missing or a doubled escape shows in the page.
  setReply(R"({"status":"error","message":"Wrong password for <b>a&b</b>"})");
  const std::string before = readFile(configPath);
  auto res = post("email=a%40b.example&password=pw");
  EXPECT_EQ(res.status, 401);
  // Markup in the message is shown as text.
  EXPECT_EQ(messageBlock(res.body), "Enrollment failed: Wrong password for &lt;b&gt;a&amp;b&lt;/b&gt;");
  // The slot keeps the message unescaped, and escaping happens when a page is written. Storing it
  // escaped would make the next GET escape it twice.
  EXPECT_EQ(app.lastErrInfo(), "Wrong password for <b>a&b</b>");
  EXPECT_EQ(readFile(configPath), before);
  EXPECT_TRUE(tools.calls("sc.exe").empty());

  // The prefix "Enrollment failed: " belongs to the reply to the POST; the slot, and so the next
  // GET, has the bare message.
  EXPECT_EQ(messageBlock(get().body), "Wrong password for &lt;b&gt;a&amp;b&lt;/b&gt;");
}

TEST_F(EnrollPageTest, SuccessStoresCredentialsStartsTheServiceAndLinksToTheJobsPage) {
  setReply(R"({"status":"success","agent_id":17,"agent_token":"tok-1"})");
  auto res = post("email=++a%40b.example+&password=+p+w+&email=second");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");

  // The request: identity from the file, the e-mail trimmed, the password as typed.
  ASSERT_EQ(sentBodies.size(), 1u);
  // Comparing the entire body also proves what is left out: neither the pending token nor the
  // stored e-mail and password are sent.
  EXPECT_EQ(sentBodies[0], formEncode({{"device_id", "dev-1"},
                                       {"device_name", "Office PC"},
                                       {"email", "a@b.example"},
                                       {"hostname", hostName()},
                                       {"install_id", "inst-1"},
                                       {"password", " p w "}}));

  agentConfig cfg = stored();
  // The reply gives agent_id as the number 17, and it is stored as text.
  EXPECT_EQ(cfg.AgentID, "17");
  EXPECT_EQ(cfg.AgentToken, "tok-1");
  EXPECT_EQ(cfg.ClientID, "");  // not in the reply: the old one is gone
  EXPECT_EQ(cfg.APIBaseURL, api.url("/api"));
  EXPECT_EQ(cfg.DeviceID, "dev-1");
  const std::string text = readFile(configPath);
  // The raw text is searched, because a loaded configuration would look the same for a key that is
  // absent and one that is left with an empty value.
  for (const char* gone : {"enrollment_token", "enroll_email", "enroll_password", "client_id", "pre-secret"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;

  EXPECT_EQ(tools.calls("sc.exe"), (std::vector<std::vector<std::string>>{{"start", "kelvo-backup-agent"}}));
  EXPECT_EQ(app.lastErrInfo(), "enrolled successfully");

  const std::string& html = res.body;
  for (const char* part : {
           "<title>Kelvo Backup Agent - Enrolled</title>",
           "<div class=\"check\">\u2713</div>",
           "<h2>Enrolled Successfully!</h2>",
           "<p>Your device has been enrolled. The backup service will start in the background.</p>",
           "<h3>What's Next?</h3>",
           "Return to the kelvo Cloud Backup Jobs page in your client area to create a new backup job for this "
           "device.",
           "Create Backup Job \u2192</a>",
           ".btn:hover{background:#ea580c}",
       }) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  // The link keeps the scheme, host and port of the API address and drops its "/api" path. Its "&"
  // signs appear as "&amp;" because the address stands in an HTML attribute.
  EXPECT_NE(html.find("href=\"http://127.0.0.1:" + std::to_string(api.port()) +
                      "/index.php?m=cloudstorage&amp;page=kelvobackup&amp;view=jobs\" target=\"_blank\""),
            std::string::npos)
      << html;

  EXPECT_EQ(messageBlock(get().body), "enrolled successfully");
}

// While the account API stalls, the tray's other users of agent.conf go on; a change they save meanwhile
// is kept, and the credentials are saved once the reply comes.
TEST_F(EnrollPageTest, AStallingAccountAPIHoldsUpNothingElse) {
  setReply(R"({"status":"success","agent_id":17,"agent_token":"tok-1"})");
  fakeTools clipboardTools;
  clipboardTools.install("cmd.exe");
  clipboardTools.script("cmd.exe", "exit 0\n");
  tempDir temp;
  // Temporary files and whatever is kept per user session are directed away from the real
  // environment while the test runs.
  scopedEnv tmpdir("TMPDIR", temp.path()), tmp("TMP", temp.path()), tempVar("TEMP", temp.path());
  scopedEnv runtimeDir("XDG_RUNTIME_DIR", "");
  bool othersFinished = false;
  std::future<void> others;  // outlives the request: a blocked task must not hold up its end
  // The hook blocks the account API's answer until the other work is done or ten seconds have
  // passed. If the handler held the configuration lock across its request, the task below would
  // wait for that lock, the wait would run out and othersFinished would stay false.
  duringRequest = [&] {
    // Bounded, so that a tray that blocks them fails the test instead of hanging it.
    others = std::async(std::launch::async, [&] {
      statusTexts lines = statusLines(app);
      EXPECT_EQ(lines.device, "Device ID: dev-1");
      copyDeviceID(app);
      EXPECT_EQ(app.lastErrInfo(), "device_id copied to clipboard");
      EXPECT_EQ(get().status, 200);
      // Another task's save in the meantime.
      configLock lock;
      // The lock above is held from this load to the save below, so no other save can slip in
      // between and be overwritten.
      agentConfig changed = loadConfig(configPath).value_or(agentConfig{});
      changed.DeviceName = "Renamed PC";
      EXPECT_TRUE(saveConfig(configPath, changed));
    });
    // The hook records the result instead of asserting it; the test thread checks it after the
    // POST has returned.
    othersFinished = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  auto res = post("email=a%40b.example&password=pw");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(othersFinished);

  agentConfig cfg = stored();
  EXPECT_EQ(cfg.AgentID, "17");
  EXPECT_EQ(cfg.AgentToken, "tok-1");
  EXPECT_EQ(cfg.DeviceID, "dev-1");
  // The rename was saved after the handler had loaded the file for its request. It survives
  // because the credentials are merged into the file as it is when the reply arrives, not into the
  // earlier copy.
  EXPECT_EQ(cfg.DeviceName, "Renamed PC");
  EXPECT_EQ(cfg.EnrollmentToken, "");
  EXPECT_EQ(cfg.EnrollPassword, "");
}

// A file without an identity: the one the request went out with is the one saved with the credentials.
TEST_F(EnrollPageTest, TheIdentitySentIsTheOneSaved) {
  // With just an address in the file, the handler has to make up a device id and an install id
  // before it can send the request.
  writeFile(configPath, "api_base_url: " + api.url("/api") + "\n");
  setReply(R"({"status":"success","agent_id":17,"agent_token":"tok-1"})");
  auto res = post("email=a%40b.example&password=pw");
  ASSERT_EQ(res.status, 200) << res.body;
  agentConfig cfg = stored();
  ASSERT_EQ(sentBodies.size(), 1u);
  // The closing "&" ties the match to the complete value; without it, a stored id that was merely
  // the beginning of the sent one would pass.
  EXPECT_NE(sentBodies[0].find("device_id=" + cfg.DeviceID + "&"), std::string::npos) << sentBodies[0];
  EXPECT_NE(sentBodies[0].find("install_id=" + cfg.InstallID + "&"), std::string::npos) << sentBodies[0];
  EXPECT_EQ(cfg.DeviceID.size(), 36u);
  EXPECT_EQ(cfg.AgentToken, "tok-1");
}

TEST_F(EnrollPageTest, ServiceStartFailureIsReplacedBySuccess) {
  // sc.exe now prints a failure and exits with a code other than zero, while the account API still
  // accepts the enrollment.
  tools.script("sc.exe", "out [SC] OpenService FAILED 1060\nexit 1060\n");
  setReply(R"({"status":"success","agent_id":"a","agent_token":"t"})");
  EXPECT_EQ(post("email=a%40b.example&password=pw").status, 200);
  // The start was attempted once and not repeated after it failed.
  EXPECT_EQ(tools.calls("sc.exe").size(), 1u);
  // The slot ends with the enrollment's success, so a failed service start does not make the user
  // sign in again.
  EXPECT_EQ(app.lastErrInfo(), "enrolled successfully");
}

TEST_F(EnrollPageTest, ReplyAddressReplacesTheStoredOneAndTheLinkFollowsIt) {
  setReply(
      R"({"status":"success","agent_id":"a","client_id":"c-2","agent_token":"t","api_base_url":"  HTTPS://New.Example:8443/some/api/  "})");
  auto res = post("email=a%40b.example&password=pw");
  ASSERT_EQ(res.status, 200);
  agentConfig cfg = stored();
  // Just the outer spaces are removed. The capitals and the trailing slash are stored as the reply
  // gave them.
  EXPECT_EQ(cfg.APIBaseURL, "HTTPS://New.Example:8443/some/api/");
  EXPECT_EQ(cfg.ClientID, "c-2");
  // The link is built from the new address, not from the one the request went to. Its scheme is
  // put in lower case, while the host keeps its capitals and the port stays.
  EXPECT_NE(
      res.body.find("href=\"https://New.Example:8443/index.php?m=cloudstorage&amp;page=kelvobackup&amp;view=jobs\""),
      std::string::npos);
}

TEST_F(EnrollPageTest, SaveFailureIs500KeepsTheEnrollmentForApprovalAndTheNextGetShowsTheSaveError) {
  setReply(R"({"status":"success","agent_id":"a","client_id":"c-9","agent_token":"t"})");
  // A tray without administrator rights keeps the enrollment and offers approval; one with them cannot.
  for (const bool mayAskApproval : {true, false}) {
    SCOPED_TRACE(mayAskApproval ? "may ask for approval" : "has the rights");
    // The configuration's folder turns into a file while the account API answers: the load has
    // happened, the save cannot.
    const std::string folder = dir.file(mayAskApproval ? "conf-a" : "conf-b");
    // Each round needs a folder of its own, because the hook below leaves a plain file under the
    // folder's name.
    std::filesystem::create_directories(folder);
    const std::string inFolderPath = joinPath(folder, "agent.conf");
    // There is a device id but no install id, so the kept enrollment can be checked for one value
    // from the file and one made for the request.
    writeFile(inFolderPath, "api_base_url: " + api.url("/api") + "\ndevice_id: dev-7\n");
    trayApp inFolder{inFolderPath};
    // Renaming the folder and putting a file in its place makes the path to agent.conf impossible,
    // as its parent is no longer a folder. This fails the save without relying on file
    // permissions, which would not stop a test run with full rights.
    duringRequest = [&] {
      std::filesystem::rename(folder, folder + "-moved");
      writeFile(folder, "not a folder");
    };
    int asked = 0;
    // Whether saveConfigElevated is set is what tells the two kinds of tray apart; left empty, it
    // means that there is no approval to ask for.
    if (mayAskApproval)
      inFolder.saveConfigElevated = [&](const std::string&) {
        // The counter is there to stay at zero: a failed save must not bring up the approval
        // prompt by itself.
        ++asked;
        return elevatedSave{elevatedSave::outcome::saved, ""};
      };

    webRequest req = getRequest();
    req.method = "POST";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = "email=a%40b.example&password=pw";
    webReply res;
    handleEnroll(inFolder, req, res);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(offersApproval(res.body), mayAskApproval) << res.body;
    EXPECT_EQ(asked, 0) << "approval is asked for by the button only";
    if (mayAskApproval) {
      EXPECT_EQ(messageBlock(res.body),
                htmlEscape("Enrollment succeeded, but saving agent.conf needs an administrator's approval. The "
                           "enrollment is kept: approve to save it, without signing in again."));
      // What is kept is the encoded line, the same form the saver receives, so it has to pass
      // parseSaveRequest and its checks.
      auto kept = parseSaveRequest(inFolder.pendingEnrollment());
      ASSERT_TRUE(kept) << kept.error().text();
      EXPECT_EQ(kept->AgentID, "a");
      EXPECT_EQ(kept->AgentToken, "t");
      EXPECT_EQ(kept->ClientID, "c-9");
      EXPECT_EQ(kept->DeviceID, "dev-7");
      // The reply named no address, so the record carries the one from the file that the request
      // was sent to.
      EXPECT_EQ(kept->APIBaseURL, api.url("/api"));
      EXPECT_FALSE(kept->InstallID.empty()) << "the identity the request went out with";
    } else {
      EXPECT_EQ(messageBlock(res.body),
                "Enrollment succeeded but saving agent.conf failed. Please run the tray as Administrator and try "
                "again.");
      // Without a way to ask for approval, nothing is kept, as no button could ever save it.
      EXPECT_EQ(inFolder.pendingEnrollment(), "");
    }
    const std::string slot = inFolder.lastErrInfo();
    EXPECT_TRUE(slot.starts_with("failed to save agent.conf: ")) << slot;
    // The slot must be longer than its prefix, which means that the reason for the failure follows
    // it.
    EXPECT_GT(slot.size(), std::string("failed to save agent.conf: ").size());
    // The service is not started with an enrollment that never reached the file.
    EXPECT_TRUE(tools.calls("sc.exe").empty());

    webReply after;
    handleEnroll(inFolder, getRequest(), after);
    // The configuration's folder is still a file at this point, yet the page is served and shows
    // the save error from the slot.
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(messageBlock(after.body), htmlEscape(slot));
  }
}

// The button's POST: the kept enrollment goes to the saver once; what the page says after it.
TEST_F(EnrollPageTest, TheApprovalButtonSavesTheKeptEnrollmentOrSaysWhyNot) {
  using enum elevatedSave::outcome;
  // The values follow the order in which the fields are declared: address, device id, install id,
  // device name, reply address, client id, agent id, token. The empty one is the reply address.
  const configSaveRequest kept{api.url("/api"), "dev-1", "inst-1", "Office PC", "", "c-5", "42", "tok-5"};
  struct {
    elevatedSave::outcome outcome;
    std::string why;  // what the failed save says
    // A declined prompt is the user's choice and gets 200, while a saver that fails gets 500. In
    // both cases the enrollment stays and the button is offered again.
    int status;
    std::string message;  // empty: the success page
    bool stillKept;
  } cases[] = {
      {declined, "", 200,
       "Administrator approval was declined; agent.conf was not saved. The enrollment is kept: approve to save it.",
       true},
      {failed, "the config saver refused the record: the record lacks agent_id", 500,
       "Saving agent.conf with administrator approval failed: the config saver refused the record: the record lacks "
       "agent_id",
       true},
      {saved, "", 200, "", false},
  };
  webRequest req;
  req.method = "POST";
  req.path = kEnrollSavePath;
  req.formToken = kFormToken;
  // The order of the cases matters: the successful one comes last because it rewrites agent.conf
  // and starts the service. The earlier rounds rely on the old client id still being in the file
  // and on sc.exe not having been called.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The enrollment is put back for every round, so a case does not depend on what the one before
    // it left.
    app.keepPendingEnrollment(encodeSaveRequest(kept));
    std::vector<std::string> received;
    app.saveConfigElevated = [&](const std::string& record) {
      received.push_back(record);
      // The saver merges the record into the file, as the elevated process does.
      if (c.outcome == saved) {
        auto parsed = parseSaveRequest(record);
        EXPECT_TRUE(parsed);
        // The record is merged into the file as it is now. value_or keeps a failed parse, already
        // recorded above, from being read as a value.
        EXPECT_TRUE(saveConfig(configPath, applySaveRequest(stored(), parsed.value_or(configSaveRequest{}))));
      }
      return elevatedSave{c.outcome, c.why};
    };
    webReply res;
    handleEnrollSave(app, req, res);
    // Comparing the whole list shows both that the saver was called once and that it received the
    // kept line unchanged.
    EXPECT_EQ(received, std::vector<std::string>{encodeSaveRequest(kept)});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(app.pendingEnrollment().empty(), !c.stillKept);
    if (c.message.empty()) {
      EXPECT_NE(res.body.find("Enrolled Successfully!"), std::string::npos) << res.body;
      // The jobs link comes from the address in the record, and is escaped for the attribute it
      // stands in.
      EXPECT_NE(res.body.find("href=\"" + htmlEscape(buildJobsPageURL(api.url("/api"))) + "\""), std::string::npos);
      EXPECT_EQ(tools.calls("sc.exe"), (std::vector<std::vector<std::string>>{{"start", "kelvo-backup-agent"}}));
      EXPECT_EQ(app.lastErrInfo(), "enrolled successfully");
      EXPECT_EQ(stored().AgentToken, "tok-5");
      EXPECT_EQ(stored().EnrollmentToken, "") << "the pending token enrollment is cleared";
    } else {
      EXPECT_EQ(messageBlock(res.body), htmlEscape(c.message));
      EXPECT_TRUE(offersApproval(res.body));
      EXPECT_TRUE(tools.calls("sc.exe").empty());
      // The record carries "c-5", so finding the old client id proves that nothing was merged.
      EXPECT_EQ(stored().ClientID, "old-client") << "agent.conf is left alone";
    }
  }

  int asked = 0;
  app.saveConfigElevated = [&](const std::string&) {
    ++asked;
    return elevatedSave{saved, ""};
  };
  // Nothing kept: nothing to approve, and no button.
  webReply nothingKept;
  // The successful round has used up the kept enrollment, so this POST finds a saver but nothing
  // to hand to it, and gets 409.
  handleEnrollSave(app, req, nothingKept);
  EXPECT_EQ(nothingKept.status, 409);
  EXPECT_FALSE(offersApproval(nothingKept.body));
  // A tray that has the rights already offers no button, and starts nothing when posted to.
  app.keepPendingEnrollment(encodeSaveRequest(kept));
  // Now it is the other way round: an enrollment is kept, but there is no saver to call. Calling
  // an empty std::function would throw, so the handler has to check for it first.
  app.saveConfigElevated = nullptr;
  webReply already;
  handleEnrollSave(app, req, already);
  EXPECT_EQ(already.status, 409);
  EXPECT_FALSE(offersApproval(already.body));
  EXPECT_EQ(asked, 0);
}

TEST(BuildJobsPageURL, SchemeAndHostOfTheBase) {
  // The "&" signs are plain here, since buildJobsPageURL returns an address and the page escapes
  // it when writing the link.
  const std::string tail = "/index.php?m=cloudstorage&page=kelvobackup&view=jobs";
  // From a usable base, the scheme and the host with its port are kept, and the path, query and
  // fragment are dropped: "/some/path/?q=1#f" vanishes but ":8080" stays. A port that is not a
  // number, an empty base or a scheme other than http and https gives the link to kAccountsHost
  // instead.
  struct {
    std::string base;
    std::string url;
  } cases[] = {
      {"https://accounts.example.com/modules/addons/cloudstorage/api", "https://accounts.example.com" + tail},
      {"http://10.0.0.5:8080/some/path/?q=1#f", "http://10.0.0.5:8080" + tail},
      {"HTTPS://Mixed.Case.Example///", "https://Mixed.Case.Example" + tail},
      {"https://accounts.example.com:notaport/api", std::string("https://") + kAccountsHost + tail},
      {"", std::string("https://") + kAccountsHost + tail},
      // Only a web address becomes a link: another scheme would run in the page when clicked.
      {"vbscript://x/msgbox", std::string("https://") + kAccountsHost + tail},
      {"javascript://accounts.example.com/%0aalert(1)", std::string("https://") + kAccountsHost + tail},
      {"file:///C:/Windows", std::string("https://") + kAccountsHost + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(buildJobsPageURL(c.base), c.url) << c.base;
}

}  // namespace
}  // namespace kelvo
