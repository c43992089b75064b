// The recovery page handler: the fixed document, built from its file with the default address put in.
#include <gtest/gtest.h>

#include "recovery/recovery_page.h"

namespace kelvo {
namespace {

// Calls the handler directly with a hand-made request, so no server or socket takes part.
// Comparing the body with recoveryPageHTML() shows only that the two agree; the searches after it
// are what pin down the content.
TEST(recoveryPage, getServesTheDocument) {
  webRequest req;
  req.method = "GET";
  webReply res;
  handleRecovery(req, res);
  EXPECT_EQ(res.status, 0);  // left for the server to make 200
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.body, recoveryPageHTML());
  for (const char* part : {"<meta charset=\"utf-8\">",
                           "<title>Create Recovery Media</title>",
                           "<h2>Create Recovery Media</h2>",
                           ">USB Disk</label>",
                           "id=\"diskSelect\"",
                           ">Recovery Image URL</label>",
                           "id=\"imageUrl\"",
                           "Download will start automatically when you create media.",
                           ">Create Recovery Media</button>",
                           "id=\"status\"",
                           "'/recovery/api/disks'",
                           "'/recovery/api/start'",
                           "'/recovery/api/status?job_id='",
                           "'/recovery/api/jobs'",
                           "'/recovery/api/cancel'",
                           "'/recovery/api/image'",
                           ">Use a file on this PC</label>",
                           "id=\"imagePath\"",
                           "body.image_path = imagePath.value",
                           "No USB disk found. Insert a USB stick and press Refresh.",
                           ">Refresh</button>",
                           ">Erase and write</button>",
                           ") will be erased.'",
                           "'Lost contact with the tray'",
                           "id=\"status\" role=\"status\" aria-live=\"polite\""}) {
    // Each part is matched character for character, in any order, so changing the quote style or
    // the attribute order in the page fails here even if a browser would see no difference. The
    // failure prints the part that was not found.
    EXPECT_NE(res.body.find(part), std::string::npos) << part;
  }
  // The closing quote makes the address the whole attribute value, not just its beginning. It is
  // compared unescaped, so an & written as &amp; in the page would not match.
  EXPECT_NE(res.body.find(std::string("value=\"") + kDefaultRecoveryImageURL + "\""), std::string::npos);
  EXPECT_EQ(res.body.find("innerHTML"), std::string::npos);  // server texts are set as text only
  // This covers the scripts and styles too: two adjacent opening braces anywhere in the page fail
  // it.
  EXPECT_EQ(res.body.find("{{"), std::string::npos) << "a place in the page's file left unfilled";
}

}  // namespace
}  // namespace kelvo
