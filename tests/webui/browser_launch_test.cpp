// Opening a page: the URL handler for a tray with the user's rights, never a browser started with an
// administrator's.
#include "webui/browser_launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_support.h"

namespace kelvo {
namespace {

using testing::fakeTools;
using testing::scopedEnv;

constexpr const char* kUserPage = "http://127.0.0.1:49152/enroll?s=user";
constexpr const char* kElevatedPage = "http://127.0.0.1:49152/enroll?s=elevated";

// The elevated tray never starts the URL handler itself: either the desktop's shell opens the page
// (Windows with Explorer running) or the answer says to open the address by hand.
TEST(launchBrowser, onlyATrayWithoutAdministratorRightsStartsTheUrlHandler) {
  fakeTools tools;
  tools.install("rundll32.exe");
  scopedEnv path("PATH", tools.dir());  // no desktop's own xdg-open

  Status elevated = launchBrowser(kElevatedPage, true);
  if (!elevated) {
    EXPECT_EQ(elevated.error().text(), kOpenByHandText);
  }
#ifndef _WIN32
  EXPECT_FALSE(elevated) << "POSIX has no desktop shell to hand the page to";
#endif
  ASSERT_TRUE(launchBrowser(kUserPage, false));

  // The handler is started without waiting: its stand-in records the call a moment later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto calls = tools.calls("rundll32.exe");
  while (calls.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    calls = tools.calls("rundll32.exe");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(tools.calls("rundll32.exe"),
            (std::vector<std::vector<std::string>>{{"url.dll,FileProtocolHandler", kUserPage}}));
}

}  // namespace
}  // namespace kelvo
