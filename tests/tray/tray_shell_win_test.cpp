// The Win32 tray shell under a real window system (Wine on Xvfb): the icon, the menu, titles set from
// other threads, clicks, Explorer restarts, session end and quit.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/command_runner.h"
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

  ASSERT_EQ(GetMenuItemCount(menu), 13);
  const int numbers[] = {1, 0, 2, 3, 4, 5, 6, 7, 0, 8, 9, 10, 11};
  for (UINT pos = 0; pos < 13; ++pos) {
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
  // What the notification area sends for a right and a left click: under version 4 the event with the
  // icon's id and the anchor point, before it the mouse message alone.
  POINT at{};
  GetCursorPos(&at);
  const WPARAM anchor = MAKEWPARAM(at.x, at.y);
  const LPARAM right = shell.version4() ? MAKELPARAM(WM_CONTEXTMENU, win32TrayShell::kIconID) : WM_RBUTTONUP;
  const LPARAM left = shell.version4() ? MAKELPARAM(NIN_SELECT, win32TrayShell::kIconID) : WM_LBUTTONUP;
  for (LPARAM button : {right, left}) {
    PostMessageW(hwnd, win32TrayShell::kCallbackMessage, shell.version4() ? anchor : win32TrayShell::kIconID, button);
    HWND popup = nullptr;
    eventually([&] {
      popup = FindWindowW(L"#32768", nullptr);
      return popup && IsWindowVisible(popup);
    });
    // The window thread is inside TrackPopupMenu's modal loop; the change must still get through.
    const std::string title = button == right ? "Status: service: stopped | Not enrolled" : "Status: x";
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

// Any program of the desktop can send the shell's messages; one with a junk parameter changes nothing.
TEST_F(win32ShellTest, shutdownIsHeldUpWhileBlockedAndLetGoAfter) {
  shell.blockShutdown("Writing recovery media to disk 3");
  for (LPARAM why : {LPARAM(0), LPARAM(ENDSESSION_LOGOFF), LPARAM(ENDSESSION_CLOSEAPP)})
    EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, why), FALSE) << why;
  EXPECT_TRUE(iconPresent(hwnd));
  shell.allowShutdown();
  EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
}

TEST_F(win32ShellTest, aForgedMessageFromAnotherProcessIsHarmless) {
  testing::fakeTools tools;
  tools.install("sender.exe");
  const auto window = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(hwnd));
  std::string script;
  for (UINT msg = WM_APP; msg <= WM_APP + 8; ++msg) {
    for (unsigned long long junk : {0ull, 1ull, 0x4141414141ull, 0xfffffffffffffff0ull})
      script += "message " + std::to_string(window) + " " + std::to_string(msg) + " " + std::to_string(junk) + " " +
                std::to_string(junk) + "\n";
  }
  tools.script("sender.exe", script);
  ASSERT_TRUE(runCommand("sender.exe", {}, window::hidden));
  // Still alive and serving: the icon is there, a title change lands, the loop has not ended.
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_TRUE(iconPresent(hwnd));
  fromOtherThread([&] { lines.device->setTitle("Device ID: still here"); });
  EXPECT_EQ(menuText(menu, command(8), MF_BYCOMMAND), L"Device ID: still here");
  EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(exits.load(), 0);
}

// A "&" in a title is shown as such, not taken for a mnemonic.
TEST_F(win32ShellTest, ampersandsInTitlesAreShown) {
  fromOtherThread([&] { lines.device->setTitle("Device ID: a&b&&c"); });
  EXPECT_EQ(menuText(menu, command(8), MF_BYCOMMAND), L"Device ID: a&&b&&&&c");
  win32TrayShell other;
  other.addEntry("Save & quit", "");
  EXPECT_EQ(menuText(other.menu(), command(1), MF_BYCOMMAND), L"Save && quit");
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

INSTANTIATE_TEST_SUITE_P(requests, win32ShellCloseTest,
                         ::testing::Values(closeRequest{"close", WM_CLOSE, 0, 0},
                                           closeRequest{"restartManager", WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP},
                                           closeRequest{"restartManagerForced", WM_ENDSESSION, TRUE,
                                                        ENDSESSION_CLOSEAPP | ENDSESSION_CRITICAL}),
                         [](const ::testing::TestParamInfo<closeRequest>& info) {
                           return std::string(info.param.name);
                         });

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

// The notification area as it behaves while Windows starts, scripted: each NIM_ADD fails until
// `addFailures` have, a failed add may still have been applied, and every call is recorded.
class scriptedNotificationArea {
 public:
  struct call {
    DWORD message;
    UINT flags;
    HICON icon;
    std::wstring tip;
    std::wstring info;
    std::wstring infoTitle;
    DWORD infoFlags;
    UINT version;
  };
  scriptedNotificationArea(int addFailures, bool failedAddApplied)
      : addFailures_(addFailures), failedAddApplied_(failedAddApplied) {}

  win32TrayShell::notifyIconCall seam() {
    return [this](DWORD message, const NOTIFYICONDATAW& data) {
      std::lock_guard lock(mu_);
      // The fields are read as Windows reads them: up to their null, which must lie inside the field.
      EXPECT_NE(std::wmemchr(data.szInfo, L'\0', std::size(data.szInfo)), nullptr);
      EXPECT_NE(std::wmemchr(data.szInfoTitle, L'\0', std::size(data.szInfoTitle)), nullptr);
      calls_.push_back({message, data.uFlags, data.hIcon, data.szTip, data.szInfo, data.szInfoTitle, data.dwInfoFlags,
                        data.uVersion});
      switch (message) {
        case NIM_ADD:
          if (present_) return false;  // already there
          if (addFailures_ > 0) {
            --addFailures_;
            if (failedAddApplied_) present_ = true;  // timed out, yet applied
            return false;
          }
          present_ = true;
          return true;
        case NIM_MODIFY: return present_;
        case NIM_SETVERSION: return present_ && acceptVersion4_ && data.uVersion == NOTIFYICON_VERSION_4;
        case NIM_DELETE: {
          const bool was = present_;
          present_ = false;
          return was;
        }
        default: return false;
      }
    };
  }
  std::vector<call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool present() const {
    std::lock_guard lock(mu_);
    return present_;
  }
  int count(DWORD message) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(calls_.begin(), calls_.end(), [&](const call& c) { return c.message == message; }));
  }
  // A notification area that takes NOTIFYICON_VERSION_4 (Windows Vista on) or not.
  void acceptVersion4(bool accept) {
    std::lock_guard lock(mu_);
    acceptVersion4_ = accept;
  }
  // The calls with this message, in order.
  std::vector<call> callsOf(DWORD message) const {
    std::vector<call> out;
    for (const call& c : calls())
      if (c.message == message) out.push_back(c);
    return out;
  }
  // Explorer restarted: its new notification area has none of the old icons.
  void forget() {
    std::lock_guard lock(mu_);
    present_ = false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<call> calls_;
  int addFailures_;
  bool failedAddApplied_;
  bool present_ = false;
  bool acceptVersion4_ = true;
};

class scriptedIconTest : public ::testing::Test {
 protected:
  void start(int addFailures, bool failedAddApplied, bool version4 = true) {
    area = std::make_unique<scriptedNotificationArea>(addFailures, failedAddApplied);
    area->acceptVersion4(version4);
    shell = std::make_unique<win32TrayShell>(area->seam());
    loop = std::async(std::launch::async, [&] { return shell->run([&] { ready.set_value(); }, [] {}); });
    ASSERT_EQ(ready.get_future().wait_for(60s), std::future_status::ready);
    hwnd = shell->window();
  }
  void quit() {
    shell->quit();
    ASSERT_EQ(loop.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(loop.get());
  }

  std::unique_ptr<scriptedNotificationArea> area;
  std::unique_ptr<win32TrayShell> shell;
  std::promise<void> ready;
  std::future<Status> loop;
  HWND hwnd = nullptr;
};

TEST_F(scriptedIconTest, aNotificationIsABalloonFromTheIcon) {
  start(0, false);
  struct row {
    std::string title, text;
    notifyKind kind;
    std::wstring wantTitle, wantText;
    DWORD wantFlags;
  };
  const std::wstring ellipsis = L"\u2026";
  const std::vector<row> rows = {
      {"Recovery media created", "Disk 1 \u2013 SanDisk Ultra (28.6 GB) is ready to start a computer from.",
       notifyKind::info, L"Recovery media created",
       L"Disk 1 \u2013 SanDisk Ultra (28.6 GB) is ready to start a computer from.", NIIF_INFO},
      {"Recovery media cancelled", "Disk 1: cancelled", notifyKind::warning, L"Recovery media cancelled",
       L"Disk 1: cancelled", NIIF_WARNING},
      {"Recovery media failed", "Disk 1: checksum mismatch", notifyKind::error, L"Recovery media failed",
       L"Disk 1: checksum mismatch", NIIF_ERROR},
      // The fields hold 63 and 255 characters: longer texts are cut with an ellipsis.
      {std::string(63, 'T'), std::string(255, 'x'), notifyKind::info, std::wstring(63, L'T'), std::wstring(255, L'x'),
       NIIF_INFO},
      {std::string(64, 'T'), std::string(300, 'x'), notifyKind::info, std::wstring(62, L'T') + ellipsis,
       std::wstring(254, L'x') + ellipsis, NIIF_INFO},
      // Never half of a surrogate pair: the emoji that would be split goes whole.
      {"t", std::string(253, 'a') + "\xF0\x9F\x98\x80" + std::string(10, 'b'), notifyKind::info, L"t",
       std::wstring(253, L'a') + ellipsis, NIIF_INFO},
      // An empty text would remove a balloon instead of showing one.
      {"Recovery media created", "", notifyKind::info, L"Recovery media created", L" ", NIIF_INFO},
  };
  for (const auto& r : rows) {
    shell->notify(r.title, r.text, r.kind);
    auto call = area->calls().back();
    EXPECT_EQ(call.message, static_cast<DWORD>(NIM_MODIFY)) << r.title;
    EXPECT_EQ(call.flags, static_cast<UINT>(NIF_INFO)) << r.title;  // only the balloon's members change
    EXPECT_EQ(call.infoTitle, r.wantTitle) << r.title;
    EXPECT_EQ(call.info, r.wantText) << r.title;
    EXPECT_EQ(call.infoFlags, r.wantFlags) << r.title;
  }
  const auto before = area->calls().size();
  quit();
  shell->notify("late", "after Quit", notifyKind::info);  // dropped: the icon is gone
  ASSERT_EQ(area->calls().size(), before + 1);
  EXPECT_EQ(area->calls().back().message, static_cast<DWORD>(NIM_DELETE));
}

TEST_F(scriptedIconTest, aNotificationWithoutAnIconIsDropped) {
  start(1000, false);  // the notification area never takes the icon
  shell->notify("Recovery media created", "Disk 1", notifyKind::info);
  for (const auto& call : area->calls()) EXPECT_EQ(call.flags & NIF_INFO, 0u);
  quit();
}

TEST_F(scriptedIconTest, anAddThatSucceedsIsModifiedThenDeleted) {
  start(0, false);
  EXPECT_TRUE(area->present());
  shell->setTooltip("Kelvo Backup Agent & more");
  auto calls = area->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_ADD));
  // Right after the add: version 4, for the keyboard and the anchor point.
  EXPECT_EQ(calls[1].message, static_cast<DWORD>(NIM_SETVERSION));
  EXPECT_EQ(calls[1].version, static_cast<UINT>(NOTIFYICON_VERSION_4));
  EXPECT_TRUE(shell->version4());
  EXPECT_EQ(calls[2].message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(calls[2].tip, L"Kelvo Backup Agent & more");
  // Under version 4 the standard tooltip shows only when asked for, on the add and each change of it.
  EXPECT_TRUE(calls[0].flags & NIF_SHOWTIP);
  EXPECT_EQ(calls[2].flags, static_cast<UINT>(NIF_TIP | NIF_SHOWTIP));
  quit();
  EXPECT_FALSE(area->present());
  EXPECT_EQ(area->calls().back().message, static_cast<DWORD>(NIM_DELETE));
}

// Explorer not ready at logon, and no TaskbarCreated to come: the add is retried until it holds,
// with the icon and tooltip set meanwhile.
TEST_F(scriptedIconTest, anAddThatFailsIsRetriedUntilItHolds) {
  start(3, false);
  shell->setTooltip("Kelvo Backup Agent");
  eventually([&] { return area->present(); }, std::chrono::seconds(60));
  const auto calls = area->calls();
  EXPECT_GE(area->count(NIM_ADD), 4);
  // The add that held carried everything known by then.
  auto held = std::find_if(calls.rbegin(), calls.rend(), [](const auto& c) { return c.message == NIM_ADD; });
  ASSERT_NE(held, calls.rend());
  EXPECT_EQ(held->tip, L"Kelvo Backup Agent");
  EXPECT_TRUE(held->flags & NIF_MESSAGE);
  // No more adds once it is there.
  const int adds = area->count(NIM_ADD);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * win32TrayShell::kRetryMillis));
  EXPECT_EQ(area->count(NIM_ADD), adds);
  quit();
  EXPECT_FALSE(area->present());
}

// A timed-out add applied after all: the next add fails for good, a modify finds the icon; updates
// are modifications and the icon is deleted at the end.
TEST_F(scriptedIconTest, aFailedAddThatWasAppliedIsFoundByAModify) {
  start(1, true);
  EXPECT_TRUE(area->present());
  const int adds = area->count(NIM_ADD);
  EXPECT_EQ(adds, 1);
  shell->setTooltip("tip");
  std::vector<std::uint8_t> icon = loadIconBytes();
  ASSERT_FALSE(icon.empty());
  shell->setIcon(icon);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * win32TrayShell::kRetryMillis));
  EXPECT_EQ(area->count(NIM_ADD), adds);  // no add that would fail again and again
  const auto calls = area->calls();
  EXPECT_EQ(calls.back().message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_NE(calls.back().icon, nullptr);
  quit();
  EXPECT_FALSE(area->present());
  EXPECT_EQ(area->calls().back().message, static_cast<DWORD>(NIM_DELETE));
}

// The picture is made for the screen's DPI: again when it changes, and when the taskbar comes back.
TEST_F(scriptedIconTest, theIconIsRemadeForANewDPI) {
  start(0, false);
  std::vector<std::uint8_t> icon = loadIconBytes();
  ASSERT_FALSE(icon.empty());
  shell->setIcon(icon);
  auto iconWidth = [](HICON h) {
    ICONINFO info{};
    if (!GetIconInfo(h, &info)) return 0L;
    BITMAP bm{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return bm.bmWidth;
  };
  SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(192, 192), 0);
  auto calls = area->calls();
  ASSERT_EQ(calls.back().message, static_cast<DWORD>(NIM_MODIFY));
  ASSERT_TRUE(calls.back().flags & NIF_ICON);
  EXPECT_EQ(iconWidth(calls.back().icon), GetSystemMetricsForDpi(SM_CXSMICON, 192));

  area->forget();
  SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  calls = area->calls();
  // The new notification area is told the version again.
  ASSERT_EQ(calls.back().message, static_cast<DWORD>(NIM_SETVERSION));
  calls.pop_back();
  ASSERT_EQ(calls.back().message, static_cast<DWORD>(NIM_ADD));
  UINT dpi = GetDpiForWindow(hwnd);
  EXPECT_EQ(iconWidth(calls.back().icon), GetSystemMetricsForDpi(SM_CXSMICON, dpi ? dpi : 96));
  quit();
}

// The pixels of an icon's colour picture, as the notification area would draw them.
bgraPicture pictureOfIcon(HICON icon) {
  bgraPicture out;
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return out;
  BITMAP bm{};
  GetObjectW(info.hbmColor, sizeof bm, &bm);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = bm.bmWidth;
  bi.bmiHeader.biHeight = -bm.bmHeight;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  out.Width = bm.bmWidth;
  out.Height = bm.bmHeight;
  out.Pixels.resize(static_cast<size_t>(bm.bmWidth) * static_cast<size_t>(bm.bmHeight) * 4);
  HDC dc = GetDC(nullptr);
  GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(bm.bmHeight), out.Pixels.data(), &bi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  return out;
}

// The colour of the badge's ring in the icon: the ring's leftmost pixel on the disc's middle row.
rgb ringOf(HICON icon) {
  const bgraPicture p = pictureOfIcon(icon);
  if (p.Pixels.empty()) return {};
  const badgeDisc disc = badgeDiscFor(p.Width, p.Height);
  const int x = static_cast<int>(disc.CenterX - disc.Radius + 0.5);
  const int y = static_cast<int>(disc.CenterY);
  const std::uint8_t* px =
      p.Pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(p.Width) + static_cast<size_t>(x)) * 4;
  return {px[2], px[1], px[0]};
}

TEST_F(scriptedIconTest, aStateChangesIconAndTooltipTogetherAndOnlyWhenItChanges) {
  start(0, false);
  std::vector<std::uint8_t> icon = loadIconBytes();
  ASSERT_FALSE(icon.empty());
  shell->setIcon(icon);
  // Read now: the shell destroys an icon once it has made the next one.
  const std::vector<std::uint8_t> plain = pictureOfIcon(area->calls().back().icon).Pixels;
  ASSERT_FALSE(plain.empty());
  const size_t before = area->calls().size();
  shell->showState("service-stopped", iconBadge::pause, "Kelvo Backup \u2014 service stopped");
  auto calls = area->calls();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(calls.back().flags, static_cast<UINT>(NIF_ICON | NIF_TIP | NIF_SHOWTIP));
  EXPECT_EQ(calls.back().tip, L"Kelvo Backup \u2014 service stopped");
  EXPECT_NE(calls.back().icon, nullptr);
  EXPECT_NE(pictureOfIcon(calls.back().icon).Pixels, plain);  // the badge is drawn

  // The same state again: nothing reaches the notification area.
  shell->showState("service-stopped", iconBadge::pause, "Kelvo Backup \u2014 service stopped");
  EXPECT_EQ(area->calls().size(), before + 1);
  // A new tooltip with the same badge: the tooltip alone.
  shell->showState("job-running", iconBadge::arrow, "Kelvo Backup \u2014 writing recovery media 41 %");
  shell->showState("job-running", iconBadge::arrow, "Kelvo Backup \u2014 writing recovery media 42 %");
  calls = area->calls();
  ASSERT_EQ(calls.size(), before + 3);
  EXPECT_EQ(calls[before + 1].flags, static_cast<UINT>(NIF_ICON | NIF_TIP | NIF_SHOWTIP));
  EXPECT_EQ(calls[before + 2].flags, static_cast<UINT>(NIF_TIP | NIF_SHOWTIP));
  EXPECT_EQ(calls[before + 2].tip, L"Kelvo Backup \u2014 writing recovery media 42 %");
  // Back to no badge: the plain logo's picture.
  shell->showState("service-running", iconBadge::none, "Kelvo Backup \u2014 service running");
  EXPECT_EQ(pictureOfIcon(area->calls().back().icon).Pixels, plain);
  quit();
}

// The menu opens where Windows says: the anchor point of a version 4 event, for the keyboard too.
TEST_F(scriptedIconTest, underVersion4TheMenuOpensAtTheAnchorOnClickKeyboardOrContextMenu) {
  start(0, false);
  shell->addEntry("Status: x", "");
  shell->addEntry("Quit", "");
  int opened = 0;
  shell->onMenuOpened([&] { ++opened; });
  ASSERT_TRUE(shell->version4());
  struct row {
    const char* name;
    UINT event;
    POINT anchor;
  };
  const row rows[] = {{"a click", NIN_SELECT, {300, 400}},
                      {"Enter or the space bar", NIN_KEYSELECT, {420, 380}},
                      {"a right click, Shift+F10 or the menu key", WM_CONTEXTMENU, {350, 390}}};
  int expectedOpens = 0;
  for (const row& r : rows) {
    PostMessageW(hwnd, win32TrayShell::kCallbackMessage, MAKEWPARAM(r.anchor.x, r.anchor.y),
                 MAKELPARAM(r.event, win32TrayShell::kIconID));
    HWND popup = nullptr;
    ASSERT_TRUE(eventually([&] {
      popup = FindWindowW(L"#32768", nullptr);
      return popup && IsWindowVisible(popup);
    })) << r.name;
    ++expectedOpens;
    RECT rect{};
    GetWindowRect(popup, &rect);
    // Bottom-aligned at the anchor; left- or right-aligned as the system's menu alignment says.
    EXPECT_EQ(rect.bottom, r.anchor.y) << r.name;
    EXPECT_TRUE(rect.left == r.anchor.x || rect.right == r.anchor.x)
        << r.name << ": " << rect.left << ".." << rect.right;
    PostMessageW(hwnd, WM_KEYDOWN, VK_ESCAPE, 0);
    eventually([&] { return !IsWindowVisible(popup); });
    EXPECT_EQ(opened, expectedOpens) << r.name;
  }
  // The mouse messages that come with a click under version 4 open nothing (no second menu).
  for (UINT button : {WM_LBUTTONUP, WM_RBUTTONUP})
    SendMessageW(hwnd, win32TrayShell::kCallbackMessage, MAKEWPARAM(300, 400),
                 MAKELPARAM(button, win32TrayShell::kIconID));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  HWND popup = FindWindowW(L"#32768", nullptr);
  EXPECT_FALSE(popup && IsWindowVisible(popup));
  EXPECT_EQ(opened, expectedOpens);
  quit();
}

TEST_F(scriptedIconTest, aNotificationAreaWithoutVersion4GetsTheMenuOnMouseMessages) {
  start(0, false, false);
  shell->addEntry("Quit", "");
  EXPECT_FALSE(shell->version4());
  PostMessageW(hwnd, win32TrayShell::kCallbackMessage, win32TrayShell::kIconID, WM_RBUTTONUP);
  HWND popup = nullptr;
  ASSERT_TRUE(eventually([&] {
    popup = FindWindowW(L"#32768", nullptr);
    return popup && IsWindowVisible(popup);
  }));
  PostMessageW(hwnd, WM_KEYDOWN, VK_ESCAPE, 0);
  eventually([&] { return !IsWindowVisible(popup); });
  quit();
}

// The user's taskbar colour as the registry holds it, restored after the test.
class taskbarColour {
 public:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  taskbarColour() {
    DWORD size = sizeof saved_;
    had_ = RegGetValueW(HKEY_CURRENT_USER, kKey, L"SystemUsesLightTheme", RRF_RT_REG_DWORD, nullptr, &saved_, &size) ==
           ERROR_SUCCESS;
  }
  ~taskbarColour() {
    if (had_) {
      set(saved_);
    } else {
      remove();
    }
  }
  static void set(DWORD light) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"SystemUsesLightTheme", REG_DWORD, &light, sizeof light),
              ERROR_SUCCESS);
  }
  static void remove() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"SystemUsesLightTheme"); }

 private:
  bool had_ = false;
  DWORD saved_ = 0;
};

TEST_F(scriptedIconTest, theBadgeFollowsTheTaskbarColourWhenTheSystemSaysItChanged) {
  taskbarColour keep;
  taskbarColour::set(1);
  start(0, false);
  EXPECT_EQ(shell->theme(), taskbarTheme::light);  // read at start
  shell->setIcon(loadIconBytes());
  shell->showState("service-stopped", iconBadge::pause, "t");
  EXPECT_EQ(ringOf(area->calls().back().icon), badgeRing(taskbarTheme::light));

  struct row {
    const char* name;
    std::optional<DWORD> value;  // nullopt: the value removed
    const wchar_t* setting;      // the message's lParam
    taskbarTheme want;
    bool redrawn;
  };
  const row rows[] = {
      {"switched to dark", 0, L"ImmersiveColorSet", taskbarTheme::dark, true},
      {"dark again: nothing to redraw", 0, L"ImmersiveColorSet", taskbarTheme::dark, false},
      {"switched to light", 1, L"ImmersiveColorSet", taskbarTheme::light, true},
      {"another setting is not looked at", 0, L"Environment", taskbarTheme::light, false},
      {"the value removed: the dark taskbar", std::nullopt, L"ImmersiveColorSet", taskbarTheme::dark, true},
      {"light again", 1, L"ImmersiveColorSet", taskbarTheme::light, true},
  };
  for (const row& r : rows) {
    if (r.value) {
      taskbarColour::set(*r.value);
    } else {
      taskbarColour::remove();
    }
    const size_t before = area->calls().size();
    SendMessageW(hwnd, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(r.setting));
    EXPECT_EQ(shell->theme(), r.want) << r.name;
    const auto calls = area->calls();
    ASSERT_EQ(calls.size(), before + (r.redrawn ? 1 : 0)) << r.name;
    if (r.redrawn) {
      EXPECT_EQ(calls.back().message, static_cast<DWORD>(NIM_MODIFY)) << r.name;
      EXPECT_EQ(calls.back().flags, static_cast<UINT>(NIF_ICON)) << r.name;
      EXPECT_EQ(ringOf(calls.back().icon), badgeRing(r.want)) << r.name;
    }
  }
  quit();
}

}  // namespace
}  // namespace kelvo
