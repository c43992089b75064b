// The writer's own hold on the session's end, as Windows sees it: a hidden top-level window that says "not now".
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "writer/writer_process.h"

namespace kelvo {
namespace {

TEST(sessionEndBlock, aHiddenTopLevelWindowOfItsOwnRefusesTheSessionsEndUntilItGoes) {
  HWND hwnd = nullptr;
  {
    const sessionEndBlock block(kWritingReason);
    hwnd = static_cast<HWND>(block.window());
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_EQ(GetAncestor(hwnd, GA_PARENT), GetDesktopWindow()) << "top-level: a message-only window is not asked";
    DWORD process = 0;
    const DWORD thread = GetWindowThreadProcessId(hwnd, &process);
    EXPECT_EQ(process, GetCurrentProcessId());
    EXPECT_NE(thread, GetCurrentThreadId()) << "its own thread keeps answering while the write runs";
    // Logoff, and a shutdown or restart: both are refused.
    EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
    EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), FALSE);
    // A close from elsewhere does not lift the block.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(hwnd));
  }
  EXPECT_FALSE(IsWindow(hwnd)) << "the window goes with the write";
}

TEST(sessionEndBlock, oneAfterAnotherEachGetsItsWindow) {
  for (int i = 0; i < 2; ++i) {
    const sessionEndBlock block("writing");
    EXPECT_TRUE(IsWindow(static_cast<HWND>(block.window()))) << i;
  }
}

}  // namespace
}  // namespace kelvo
