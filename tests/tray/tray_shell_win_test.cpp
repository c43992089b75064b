// The Win32 tray shell under a real window system (Wine on Xvfb): the icon, the menu, titles set from
// other threads, clicks, Explorer restarts, session end and quit.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "foundation/host.h"
#include "test_support.h"
#include "tray/tray_icon.h"
#include "tray/tray_menu.h"
#include "tray/tray_shell_win.h"
#include "tray_fakes.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

std::wstring menuText(HMENU menu, UINT item, UINT by) {
  wchar_t buf[256] = {};
  GetMenuStringW(menu, item, buf, 255, by);
  return buf;
}

std::wstring wide(const std::string& utf8) {
  std::wstring out(utf8.size(), L'\0');
  out.resize(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                                 static_cast<int>(out.size())));
  return out;
}

// Whether our icon is in the notification area: only an existing icon can be modified.
bool iconPresent(HWND hwnd) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd;
  data.uID = win32TrayShell::kIconID;
  data.uFlags = NIF_TIP;
  wcscpy(data.szTip, L"Kelvo Backup Agent");
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

UINT command(int entry) { return win32TrayShell::kFirstCommand + static_cast<UINT>(entry); }

// The shell's message loop on a thread of its own, the menu built from the ready callback as the tray does.
class win32ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = std::async(std::launch::async, [&] {
      return shell.run(
          [&] {
            std::vector<std::uint8_t> icon = loadIconBytes();
            if (!icon.empty()) shell.setIcon(icon);
            lines = buildMenu(shell, clicks);
            ready.set_value();
          },
          [&] { ++exits; });
    });
    ASSERT_EQ(ready.get_future().wait_for(60s), std::future_status::ready);
    hwnd = shell.window();
    menu = shell.menu();
    ASSERT_NE(hwnd, nullptr);
    ASSERT_NE(menu, nullptr);
  }
  void TearDown() override {
    clicks.close();
    shell.quit();
    if (loop.valid()) {
      ASSERT_EQ(loop.wait_for(60s), std::future_status::ready);
      EXPECT_TRUE(loop.get());
    }
  }
  // Runs `fn` on another thread and waits (bounded) for it: a shell call must never hang.
  void fromOtherThread(const std::function<void()>& fn) {
    auto done = std::async(std::launch::async, fn);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  }

  win32TrayShell shell;
  clickBox clicks;
  statusEntries lines;
  std::promise<void> ready;
  std::atomic<int> exits{0};
  std::future<Status> loop;
  HWND hwnd = nullptr;
  HMENU menu = nullptr;
};

TEST_F(win32ShellTest, iconAndMenuWithTitlesAndDisabledEntries) {
  EXPECT_TRUE(iconPresent(hwnd));
  EXPECT_FALSE(IsWindowVisible(hwnd));  // the owner window is never shown

  ASSERT_EQ(GetMenuItemCount(menu), 12);
  const int numbers[] = {1, 0, 2, 3, 4, 5, 6, 7, 0, 8, 9, 10};
  for (UINT pos = 0; pos < 12; ++pos) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE;
    ASSERT_TRUE(GetMenuItemInfoW(menu, pos, TRUE, &info));
    const int n = numbers[pos];
    if (n == 0) {
      EXPECT_TRUE(info.fType & MFT_SEPARATOR) << pos;
      continue;
    }
    EXPECT_EQ(info.wID, command(n)) << pos;
    EXPECT_EQ(menuText(menu, pos, MF_BYPOSITION), wide(kMenuItems[n - 1].title)) << pos;
    EXPECT_EQ((info.fState & MFS_GRAYED) != 0, n == 1 || n == 8) << pos;
  }
}

TEST_F(win32ShellTest, titlesSetFromOtherThreadsKeepTheDisabledState) {
  fromOtherThread([&] { lines.status->setTitle("Status: service: running | Enrolled (agent_id=17)"); });
  fromOtherThread([&] { lines.device->setTitle("Device ID: \u2014"); });
  EXPECT_EQ(menuText(menu, command(1), MF_BYCOMMAND), L"Status: service: running | Enrolled (agent_id=17)");
  EXPECT_EQ(menuText(menu, command(8), MF_BYCOMMAND), L"Device ID: \u2014");
  EXPECT_TRUE(GetMenuState(menu, command(1), MF_BYCOMMAND) & MF_GRAYED);
  EXPECT_TRUE(GetMenuState(menu, command(8), MF_BYCOMMAND) & MF_GRAYED);
}

TEST_F(win32ShellTest, aChosenEntryReachesTheWaitingLoop) {
  auto chosen = std::async(std::launch::async, [&] { return clicks.wait(); });
  eventually([&] { return clicks.waiting(); });
  // What the pop-up menu sends its owner when an entry is chosen; a grayed entry's is ignored.
  PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(command(1), 0), 0);
  PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(command(4), 0), 0);
  ASSERT_EQ(chosen.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(chosen.get(), 4);
}

TEST_F(win32ShellTest, theMenuOpensOnAClickAndTakesTitleChangesWhileOpen) {
  for (UINT button : {WM_RBUTTONUP, WM_LBUTTONUP}) {
    PostMessageW(hwnd, win32TrayShell::kCallbackMessage, win32TrayShell::kIconID, button);
    HWND popup = nullptr;
    eventually([&] {
      popup = FindWindowW(L"#32768", nullptr);
      return popup && IsWindowVisible(popup);
    });
    // The window thread is inside TrackPopupMenu's modal loop; the change must still get through.
    const std::string title = button == WM_RBUTTONUP ? "Status: service: stopped | Not enrolled" : "Status: x";
    fromOtherThread([&] { lines.status->setTitle(title); });
    EXPECT_EQ(menuText(menu, command(1), MF_BYCOMMAND), wide(title));
    // Escape closes the pop-up; the keyboard reaches the menu's modal loop through the thread's queue.
    PostMessageW(hwnd, WM_KEYDOWN, VK_ESCAPE, 0);
    eventually([&] { return !IsWindowVisible(popup); });
  }
}

TEST_F(win32ShellTest, iconComesBackWhenTheTaskbarIsCreatedAgain) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd;
  data.uID = win32TrayShell::kIconID;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));  // as if Explorer had restarted
  ASSERT_FALSE(iconPresent(hwnd));
  SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(iconPresent(hwnd));
}

TEST_F(win32ShellTest, sessionEndRemovesTheIconAndKeepsTheLoop) {
  EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_TRUE(iconPresent(hwnd));  // only asked: nothing happens yet
  SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);
  EXPECT_FALSE(iconPresent(hwnd));
  EXPECT_EQ(exits.load(), 1);
  // Still serving messages: the loop has not returned and a title change still lands.
  EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout);
  fromOtherThread([&] { lines.device->setTitle("Device ID: after"); });
  EXPECT_EQ(menuText(menu, command(8), MF_BYCOMMAND), L"Device ID: after");
}

// Requests from outside that end the tray as Quit does: an installer through the Restart Manager,
// or a program closing the window (taskkill without /f).
struct closeRequest {
  const char* name;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};

class win32ShellCloseTest : public win32ShellTest, public ::testing::WithParamInterface<closeRequest> {};

TEST_P(win32ShellCloseTest, quitsLikeQuit) {
  const closeRequest& r = GetParam();
  if (r.msg == WM_ENDSESSION) {
    // The Restart Manager asks first; the answer lets it go on, and nothing happens yet.
    EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, r.lp), TRUE);
    EXPECT_TRUE(iconPresent(hwnd));
  }
  EXPECT_EQ(SendMessageW(hwnd, r.msg, r.wp, r.lp), 0);
  ASSERT_EQ(loop.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(loop.get());
  EXPECT_EQ(exits.load(), 1);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(iconPresent(hwnd));
}

INSTANTIATE_TEST_SUITE_P(
    requests, win32ShellCloseTest,
    ::testing::Values(closeRequest{"close", WM_CLOSE, 0, 0},
                      closeRequest{"restartManager", WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP},
                      closeRequest{"restartManagerForced", WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP | ENDSESSION_CRITICAL}),
    [](const ::testing::TestParamInfo<closeRequest>& info) { return std::string(info.param.name); });

TEST_F(win32ShellTest, aCancelledCloseRequestLeavesTheTrayRunning) {
  // Another application refused: the Restart Manager tells the tray the session goes on.
  EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP), TRUE);
  SendMessageW(hwnd, WM_ENDSESSION, FALSE, ENDSESSION_CLOSEAPP);
  EXPECT_EQ(loop.wait_for(500ms), std::future_status::timeout);
  EXPECT_TRUE(iconPresent(hwnd));
  EXPECT_EQ(exits.load(), 0);
}

TEST_F(win32ShellTest, quitRemovesTheIconCallsExitOnceAndReturns) {
  shell.quit();
  shell.quit();  // a second request does nothing
  ASSERT_EQ(loop.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(loop.get());
  EXPECT_EQ(exits.load(), 1);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(iconPresent(hwnd));
  // Titles set after the end are dropped without harm.
  fromOtherThread([&] { lines.status->setTitle("late"); });
}

}  // namespace
}  // namespace kelvo
