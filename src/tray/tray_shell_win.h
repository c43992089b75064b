// The Win32 tray shell's class, visible to its tests: a hidden window owns the icon and the menu.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/unique_handle_win.h"
#include "tray/tray_icon.h"
#include "tray/tray_shell.h"

namespace kelvo {

class win32TrayShell final : public trayShell {
 public:
  static constexpr UINT kIconID = 1;
  static constexpr UINT kCallbackMessage = WM_APP + 1;  // the icon's mouse events
  static constexpr UINT kFirstCommand = 1000;           // entry n has command kFirstCommand + n
  static constexpr const wchar_t* kWindowClass = L"KelvoTrayWindow";

  static constexpr UINT_PTR kRetryTimer = 1;  // adds the icon again until the notification area takes it
  static constexpr UINT kRetryMillis = 2000;

  // The call that reaches the notification area (Shell_NotifyIconW); tests put a scripted one in
  // its place before run.
  using notifyIconCall = std::function<bool(DWORD message, const NOTIFYICONDATAW& data)>;

  win32TrayShell();
  explicit win32TrayShell(notifyIconCall notify);
  ~win32TrayShell() override;

  Status run(std::function<void()> onReady, std::function<void()> onExit) override;
  void setIcon(std::span<const std::uint8_t> ico) override;
  void setTooltip(const std::string& text) override;
  void showState(const std::string& name, iconBadge badge, const std::string& tooltip) override;
  void onMenuOpened(std::function<void()> handler) override;
  trayEntry& addEntry(const std::string& title, const std::string& tooltip) override;
  void addSeparator() override;
  void quit() override;
  void notify(const std::string& title, const std::string& text, notifyKind kind) override;
  void blockShutdown(const std::string& reason) override;
  void allowShutdown() override;

  // For tests: the hidden window and the pop-up menu (null before run and after quit).
  HWND window() const { return hwnd_.load(); }
  HMENU menu() const { return menu_; }
  // For tests, on the window's thread or after run: the icon shown and the taskbar colour it was drawn for.
  HICON icon() const { return icon_.get(); }
  taskbarTheme theme() const { return theme_; }
  bool version4() const { return version4_; }

  // The user's taskbar colour, from HKCU\...\Themes\Personalize (dark when the value is missing).
  static taskbarTheme readTaskbarTheme();

 private:
  class entry;
  friend class entry;

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  // Runs `fn` on the window's thread and waits for it; menu and icon are touched only there.
  void onWindowThread(const std::function<void()>& fn);
  void runPending();
  bool addIcon();
  void updateIcon(UINT flags);
  void removeIcon();
  NOTIFYICONDATAW iconData(UINT flags) const;
  // Makes the icon afresh from its bytes for the window's current DPI (or `dpi` when given).
  bool makeIcon(UINT dpi = 0);
  void showMenu(POINT at);
  void themeMayHaveChanged();
  void clicked(UINT command);
  void finish();
  void callExit();

  enum class phase { setUp, running, finished };
  std::atomic<phase> phase_{phase::setUp};
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<DWORD> windowThread_{0};
  UINT taskbarCreated_ = 0;
  HMENU menu_ = nullptr;
  HWND openMenuWindow_ = nullptr;  // the pop-up's own window while TrackPopupMenu runs
  bool menuOpen_ = false;
  iconHandle icon_;
  std::vector<std::uint8_t> iconBytes_;
  notifyIconCall notify_;
  std::wstring tooltip_;
  iconBadge badge_ = iconBadge::none;
  taskbarTheme theme_ = taskbarTheme::dark;
  bool version4_ = false;
  std::function<void()> menuOpened_;
  bool iconShown_ = false;
  std::vector<std::unique_ptr<entry>> entries_;
  std::function<void()> onExit_;
  std::once_flag exitOnce_;
  std::atomic<bool> quitRequested_{false};
  bool shutdownBlocked_ = false;  // on the window's thread
  std::thread readyTask_;
  std::mutex setupMu_;  // changes made before the window exists
  std::mutex pendingMu_;
  std::deque<const std::function<void()>*> pending_;  // calls from other threads, each caller waiting
};

}  // namespace kelvo
