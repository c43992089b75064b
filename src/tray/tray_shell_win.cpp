// The tray shell on Windows: Shell_NotifyIconW on a hidden window, a TrackPopupMenu pop-up, no framework.
#include "tray/tray_shell_win.h"

#include <shellapi.h>

#include <cstring>
#include <cwchar>
#include <iterator>

#include "foundation/tray_log.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {

constexpr UINT kRunMessage = WM_APP + 2;   // wParam: const std::function<void()>*
constexpr UINT kQuitMessage = WM_APP + 3;

// Reads a little-endian number from a buffer whose bounds the caller has checked.
std::uint32_t little(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Makes an icon of about cx by cy pixels from ICO file bytes. The file's directory (16-byte entries
// with file offsets) is rewritten as the resource directory (14-byte entries with ids) that
// LookupIconIdFromDirectoryEx expects, to let Windows pick the best image.
HICON iconFromICO(std::span<const std::uint8_t> ico, int cx, int cy) {
  if (ico.size() < 6) return nullptr;
  const std::uint32_t count = little(ico.data() + 4, 2);
  if (count == 0 || ico.size() < 6 + 16 * static_cast<size_t>(count)) return nullptr;

  std::vector<std::uint8_t> directory(ico.begin(), ico.begin() + 6);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = ico.data() + 6 + 16 * i;
    directory.insert(directory.end(), e, e + 12);  // sizes, colours, planes, bits, bytes in resource
    directory.push_back(static_cast<std::uint8_t>((i + 1) & 0xFF));
    directory.push_back(static_cast<std::uint8_t>((i + 1) >> 8));
  }
  int id = LookupIconIdFromDirectoryEx(directory.data(), TRUE, cx, cy, LR_DEFAULTCOLOR);
  if (id < 1 || static_cast<std::uint32_t>(id) > count) id = 1;

  const std::uint8_t* e = ico.data() + 6 + 16 * static_cast<size_t>(id - 1);
  const std::uint32_t size = little(e + 8, 4);
  const std::uint32_t offset = little(e + 12, 4);
  if (size == 0 || offset > ico.size() || size > ico.size() - offset) return nullptr;
  // CreateIconFromResourceEx takes a writable buffer.
  std::vector<std::uint8_t> image(ico.begin() + offset, ico.begin() + offset + size);
  return CreateIconFromResourceEx(image.data(), size, TRUE, 0x00030000, cx, cy, LR_DEFAULTCOLOR);
}

}  // namespace

class win32TrayShell::entry final : public trayEntry {
 public:
  entry(win32TrayShell& shell, UINT command) : shell_(shell), command_(command) {}

  void disable() override {
    shell_.onWindowThread([&] {
      if (shell_.menu_) EnableMenuItem(shell_.menu_, command_, MF_BYCOMMAND | MF_GRAYED);
    });
  }

  void setTitle(const std::string& title) override {
    std::wstring text = toWide(title);
    shell_.onWindowThread([&] {
      if (!shell_.menu_) return;
      // Only the text changes; the grayed state stays as it was.
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_STRING;
      info.dwTypeData = text.data();
      SetMenuItemInfoW(shell_.menu_, command_, FALSE, &info);
      // An open pop-up paints from the menu's items: repaint it so the change shows at once.
      if (shell_.menuOpen_ && shell_.openMenuWindow_) InvalidateRect(shell_.openMenuWindow_, nullptr, TRUE);
    });
  }

  void onClick(std::function<bool()> handler) override {
    shell_.onWindowThread([&] { handler_ = std::move(handler); });
  }

  UINT command() const { return command_; }
  // Window thread only.
  void click() const {
    if (handler_) (void)handler_();
  }

 private:
  win32TrayShell& shell_;
  const UINT command_;
  std::function<bool()> handler_;
};

win32TrayShell::win32TrayShell() = default;

win32TrayShell::~win32TrayShell() {
  if (readyTask_.joinable()) readyTask_.join();
  if (HWND hwnd = hwnd_.exchange(nullptr)) DestroyWindow(hwnd);
  if (menu_) DestroyMenu(menu_);
  if (icon_) DestroyIcon(icon_);
}

void win32TrayShell::onWindowThread(const std::function<void()>& fn) {
  switch (phase_.load()) {
    case phase::setUp: {
      std::lock_guard lock(setupMu_);
      fn();
      return;
    }
    case phase::running:
      if (GetCurrentThreadId() == windowThread_.load()) {
        fn();
      } else if (HWND hwnd = hwnd_.load()) {
        // SendMessage waits for the window thread, which runs it even inside TrackPopupMenu's
        // modal loop. Once the window is gone it fails at once and the change is dropped.
        SendMessageW(hwnd, kRunMessage, reinterpret_cast<WPARAM>(&fn), 0);
      }
      return;
    case phase::finished:
      return;  // after Quit nothing is shown any more
  }
}

Status win32TrayShell::run(std::function<void()> onReady, std::function<void()> onExit) {
  onExit_ = std::move(onExit);
  windowThread_ = GetCurrentThreadId();
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &win32TrayShell::windowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    DWORD code = GetLastError();
    logDebug("tray: RegisterClassExW failed: %d", code);
    return fail(formatText("tray: cannot register its window class (error %d)", code));
  }
  // A top-level window that is never shown: unlike a message-only window it receives the
  // "TaskbarCreated" broadcast and the session-end messages.
  {
    std::lock_guard lock(setupMu_);
    if (!menu_) menu_ = CreatePopupMenu();
  }
  HWND hwnd = CreateWindowExW(0, kWindowClass, L"Kelvo Backup Agent", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                              instance, this);
  if (!hwnd || !menu_) {
    DWORD code = GetLastError();
    logDebug("tray: cannot create its window or menu: %d", code);
    return fail(formatText("tray: cannot create its window or menu (error %d)", code));
  }
  {
    std::lock_guard lock(setupMu_);
    hwnd_ = hwnd;
    phase_ = phase::running;
  }

  // A tray started elevated would otherwise never hear Explorer's broadcast (a lower integrity level).
  ChangeWindowMessageFilterEx(hwnd, taskbarCreated_, MSGFLT_ALLOW, nullptr);
  // At logon Explorer may not be up yet; the icon is added when it announces itself.
  if (!addIcon()) logDebug("tray: Shell_NotifyIconW(NIM_ADD) failed; waiting for the taskbar");

  readyTask_ = std::thread([ready = std::move(onReady)] {
    if (ready) ready();
  });
  if (quitRequested_) PostMessageW(hwnd, kQuitMessage, 0, 0);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (readyTask_.joinable()) readyTask_.join();
  return {};
}

LRESULT CALLBACK win32TrayShell::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<win32TrayShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(hwnd, msg, wp, lp);
}

LRESULT win32TrayShell::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
    // Explorer (re)started: its new notification area knows nothing of our icon.
    if (!quitRequested_) addIcon();
    return 0;
  }
  switch (msg) {
    case kRunMessage:
      (*reinterpret_cast<const std::function<void()>*>(wp))();
      return 0;
    case kCallbackMessage:
      if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_RBUTTONUP) showMenu();
      return 0;
    case WM_COMMAND:
      if (HIWORD(wp) == 0) clicked(LOWORD(wp));
      return 0;
    case WM_ENTERIDLE:
      if (wp == MSGF_MENU) openMenuWindow_ = reinterpret_cast<HWND>(lp);
      return 0;
    case kQuitMessage:
      finish();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // An installer closing the tray through the Restart Manager to replace its files: quit, and
      // let the free single-instance guard admit the restarted tray.
      if (wp && (lp & ENDSESSION_CLOSEAPP)) {
        quit();
        return 0;
      }
      // The session is ending: tidy up but keep serving messages until Windows ends the process.
      if (wp) {
        removeIcon();
        callExit();
      }
      return 0;
    case WM_CLOSE:
      // Asked to close by another program (an installer, taskkill): the same as Quit.
      quit();
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

bool win32TrayShell::addIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd_.load();
  data.uID = kIconID;
  data.uFlags = NIF_MESSAGE | NIF_TIP | (icon_ ? NIF_ICON : 0);
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = icon_;
  wcsncpy(data.szTip, tooltip_.c_str(), std::size(data.szTip) - 1);
  iconShown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  return iconShown_;
}

void win32TrayShell::updateIcon(UINT flags) {
  if (!hwnd_.load() || quitRequested_) return;
  if (!iconShown_) {
    addIcon();
    return;
  }
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd_.load();
  data.uID = kIconID;
  data.uFlags = flags;
  data.hIcon = icon_;
  wcsncpy(data.szTip, tooltip_.c_str(), std::size(data.szTip) - 1);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void win32TrayShell::removeIcon() {
  if (!iconShown_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd_.load();
  data.uID = kIconID;
  Shell_NotifyIconW(NIM_DELETE, &data);
  iconShown_ = false;
}

void win32TrayShell::setIcon(std::span<const std::uint8_t> ico) {
  std::vector<std::uint8_t> bytes(ico.begin(), ico.end());
  onWindowThread([&] {
    HWND hwnd = hwnd_.load();
    UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 96;
    if (dpi == 0) dpi = 96;
    HICON made = iconFromICO(bytes, GetSystemMetricsForDpi(SM_CXSMICON, dpi), GetSystemMetricsForDpi(SM_CYSMICON, dpi));
    if (!made) {
      logDebug("tray: the icon bytes could not be made into an icon");
      return;
    }
    if (icon_) DestroyIcon(icon_);
    icon_ = made;
    updateIcon(NIF_ICON);
  });
}

void win32TrayShell::setTooltip(const std::string& text) {
  std::wstring wide = toWide(text);
  onWindowThread([&] {
    tooltip_ = wide;
    updateIcon(NIF_TIP);
  });
}

trayEntry& win32TrayShell::addEntry(const std::string& title, const std::string&) {
  // Windows menus show no per-entry tooltip; it is not kept.
  std::wstring text = toWide(title);
  entry* added = nullptr;
  onWindowThread([&] {
    if (!menu_) menu_ = CreatePopupMenu();
    UINT command = kFirstCommand + static_cast<UINT>(entries_.size()) + 1;
    entries_.push_back(std::make_unique<entry>(*this, command));
    added = entries_.back().get();
    if (menu_) AppendMenuW(menu_, MF_STRING, command, text.c_str());
  });
  return *added;
}

void win32TrayShell::addSeparator() {
  onWindowThread([&] {
    if (!menu_) menu_ = CreatePopupMenu();
    if (menu_) AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
  });
}

void win32TrayShell::quit() {
  if (quitRequested_.exchange(true)) return;
  if (HWND hwnd = hwnd_.load()) PostMessageW(hwnd, kQuitMessage, 0, 0);
}

void win32TrayShell::showMenu() {
  HWND hwnd = hwnd_.load();
  if (!menu_ || menuOpen_) return;
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the pop-up would not close when the user clicks elsewhere.
  SetForegroundWindow(hwnd);
  UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  menuOpen_ = true;
  openMenuWindow_ = nullptr;
  TrackPopupMenuEx(menu_, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, hwnd, nullptr);
  menuOpen_ = false;
  openMenuWindow_ = nullptr;
  PostMessageW(hwnd, WM_NULL, 0, 0);
}

void win32TrayShell::clicked(UINT command) {
  for (const auto& e : entries_) {
    if (e->command() != command) continue;
    // A grayed entry sends no command; one forged from outside is ignored the same way.
    if (menu_ && (GetMenuState(menu_, command, MF_BYCOMMAND) & (MF_GRAYED | MF_DISABLED))) return;
    e->click();
    return;
  }
}

void win32TrayShell::callExit() {
  std::call_once(exitOnce_, [&] {
    if (onExit_) onExit_();
  });
}

void win32TrayShell::finish() {
  removeIcon();
  callExit();
  phase_ = phase::finished;
  if (HWND hwnd = hwnd_.exchange(nullptr)) DestroyWindow(hwnd);
}

std::unique_ptr<trayShell> makeTrayShell() { return std::make_unique<win32TrayShell>(); }

}  // namespace kelvo
