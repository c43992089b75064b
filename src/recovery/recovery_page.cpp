// The recovery page document and its handler.
#include "recovery/recovery_page.h"

#include "webui/response_writers.h"

// The page's file (src/recovery/pages/recovery.html), built in.
#include "pages/recovery.html.h"

namespace kelvo {

const char* const kDefaultRecoveryImageURL = KELVO_RECOVERY_IMAGE_URL;  // a build setting of the provider

// Every text from the server reaches the page through textContent, never as markup. The API is
// called through kelvoFetch, which the server puts into the page with the session's token.
const std::string& recoveryPageHTML() {
  // The build takes only a plain http(s) address for the default (no quote, "<" or "&"): it goes in as it is.
  static const std::string page = fillPage(kRecoveryPageFile, {{"default_image_url", kDefaultRecoveryImageURL}});
  return page;
}

void renderRecoveryPage(webReply& res) { res.setContent(recoveryPageHTML(), kHTMLContentType); }

void handleRecovery(const webRequest& /*req*/, webReply& res) { renderRecoveryPage(res); }

}  // namespace kelvo
