// The tray shell on Windows: Shell_NotifyIconW on a hidden window, a TrackPopupMenu pop-up, no framework.
#include "tray/tray_shell_win.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <utility>

#include "foundation/self_launch.h"
#include "foundation/tray_log.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {

constexpr UINT kRunMessage = WM_APP + 2;  // runs the calls waiting in the shell; its parameters mean nothing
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

// The 32-bit pixels of an icon's colour picture, with its mask turned into alpha when the picture has
// none (an icon of fewer colours); empty when the icon cannot be read.
bgraPicture pictureOf(HICON icon) {
  bgraPicture out;
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return out;
  // GetIconInfo makes copies of the icon's two bitmaps for the caller to delete.
  const bitmapHandle colourCopy(info.hbmColor);
  const bitmapHandle maskCopy(info.hbmMask);
  BITMAP bm{};
  if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bm, &bm) && bm.bmWidth > 0 && bm.bmHeight > 0) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = bm.bmWidth;
    bi.bmiHeader.biHeight = -bm.bmHeight;  // rows top to bottom
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> pixels(static_cast<size_t>(bm.bmWidth) * static_cast<size_t>(bm.bmHeight) * 4);
    std::vector<std::uint8_t> mask(pixels.size());
    HDC dc = GetDC(nullptr);
    const bool colour =
        GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(bm.bmHeight), pixels.data(), &bi, DIB_RGB_COLORS) != 0;
    const bool masked = info.hbmMask && GetDIBits(dc, info.hbmMask, 0, static_cast<UINT>(bm.bmHeight), mask.data(), &bi,
                                                  DIB_RGB_COLORS) != 0;
    ReleaseDC(nullptr, dc);
    if (colour) {
      bool anyAlpha = false;
      for (size_t i = 3; i < pixels.size(); i += 4) anyAlpha = anyAlpha || pixels[i] != 0;
      // The mask is white where the picture is transparent.
      if (!anyAlpha)
        for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = masked && mask[i - 1] != 0 ? 0 : 255;
      out = {bm.bmWidth, bm.bmHeight, std::move(pixels)};
    }
  }
  return out;
}

// An alpha icon made from the picture.
HICON iconOf(const bgraPicture& picture) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = picture.Width;
  header.bV5Height = -picture.Height;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  const bitmapHandle colour(
      CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0));
  ReleaseDC(nullptr, dc);
  if (!colour || !bits) return nullptr;
  std::memcpy(bits, picture.Pixels.data(), picture.Pixels.size());
  // With an alpha channel the mask is not looked at, but it must exist: all zeros.
  const std::vector<std::uint8_t> zeros(static_cast<size_t>((picture.Width + 15) / 16 * 2) *
                                        static_cast<size_t>(picture.Height));
  const bitmapHandle mask(CreateBitmap(picture.Width, picture.Height, 1, 1, zeros.data()));
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour.get();
  info.hbmMask = mask.get();
  // The icon takes copies of the bitmaps: they go when this returns.
  return mask ? CreateIconIndirect(&info) : nullptr;
}

// A menu shows "&x" as an underlined x (a mnemonic); "&&" is a plain "&".
std::wstring menuLabel(const std::string& title) {
  std::wstring text = toWide(title);
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

// Copies text into a fixed field of NOTIFYICONDATAW, which holds N - 1 characters and the null. A
// longer text ends in an ellipsis, never in half of a surrogate pair.
template <std::size_t N>
void copyField(wchar_t (&field)[N], const std::wstring& text) {
  std::wstring out = text;
  if (out.size() > N - 1) {
    std::size_t keep = N - 2;
    if (keep > 0 && out[keep - 1] >= 0xD800 && out[keep - 1] <= 0xDBFF) --keep;
    out = out.substr(0, keep) + L'\u2026';
  }
  std::copy(out.begin(), out.end(), field);
  field[out.size()] = L'\0';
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
    std::wstring text = menuLabel(title);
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

win32TrayShell::win32TrayShell()
    : win32TrayShell([](DWORD message, const NOTIFYICONDATAW& data) {
        NOTIFYICONDATAW copy = data;
        return Shell_NotifyIconW(message, &copy) != FALSE;
      }) {}

win32TrayShell::win32TrayShell(notifyIconCall notify) : notify_(std::move(notify)) {}

win32TrayShell::~win32TrayShell() {
  if (readyTask_.joinable()) readyTask_.join();
  if (HWND hwnd = hwnd_.exchange(nullptr)) DestroyWindow(hwnd);
  if (menu_) DestroyMenu(menu_);
  icon_.reset();
}

void win32TrayShell::runPending() {
  for (;;) {
    const std::function<void()>* fn = nullptr;
    {
      std::lock_guard lock(pendingMu_);
      if (pending_.empty()) return;
      fn = pending_.front();
      pending_.pop_front();
    }
    // Its caller is still blocked in SendMessage: this message is the one it waits for, or one
    // handled before it.
    (*fn)();
  }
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
        // The call waits in the shell, not in the message: any program of the desktop can send
        // this message, so its parameters are never trusted. SendMessage waits for the window
        // thread, which runs the waiting calls even inside TrackPopupMenu's modal loop.
        {
          std::lock_guard lock(pendingMu_);
          pending_.push_back(&fn);
        }
        SendMessageW(hwnd, kRunMessage, 0, 0);
        // Once the window is gone SendMessage fails at once: the change is dropped, and must not
        // stay behind to be run after `fn` has ended.
        std::lock_guard lock(pendingMu_);
        std::erase(pending_, &fn);
      }
      return;
    case phase::finished: return;  // after Quit nothing is shown any more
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
  // The approval prompts the tray asks for (the disk writer, saving agent.conf) come up in front, owned by it.
  setPromptOwnerWindow(hwnd);

  // A tray started elevated would otherwise never hear Explorer's broadcast (a lower integrity level).
  ChangeWindowMessageFilterEx(hwnd, taskbarCreated_, MSGFLT_ALLOW, nullptr);
  theme_ = readTaskbarTheme();
  makeIcon();  // one set before the window existed was made for the default DPI
  // At logon Explorer may not be up yet: the icon is added by the retry timer or when it announces itself.
  if (!addIcon()) logDebug("tray: Shell_NotifyIconW(NIM_ADD) failed; trying again");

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
    // The window procedure's contract: lParam and the window's user data carry pointers as integers.
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);  // NOLINT(performance-no-int-to-ptr)
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<win32TrayShell*>(  // NOLINT(performance-no-int-to-ptr): set at WM_NCCREATE
      GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(hwnd, msg, wp, lp);
}

LRESULT win32TrayShell::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
    // Explorer (re)started: its new notification area knows nothing of our icon, and the screen's
    // DPI may have changed with it.
    if (!quitRequested_) {
      makeIcon();
      iconShown_ = false;
      addIcon();
    }
    return 0;
  }
  switch (msg) {
    case kRunMessage: runPending(); return 0;
    case kCallbackMessage:
      if (version4_) {
        // Version 4: the event in the low word of lParam, the anchor point (screen coordinates) in
        // wParam. A click, Enter or the space bar on the icon, a right click, Shift+F10 or the menu key.
        const UINT event = LOWORD(lp);
        if (event == NIN_SELECT || event == NIN_KEYSELECT || event == WM_CONTEXTMENU)
          showMenu(POINT{GET_X_LPARAM(wp), GET_Y_LPARAM(wp)});
      } else if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_RBUTTONUP) {
        POINT at{};
        GetCursorPos(&at);
        showMenu(at);
      }
      return 0;
    case WM_SETTINGCHANGE:
      // The taskbar's colour: the system sends "ImmersiveColorSet" when it changes; a change without a
      // name may be one too. The value itself is read again, never taken from the message.
      // NOLINTNEXTLINE(performance-no-int-to-ptr): WM_SETTINGCHANGE's lParam is the setting's name.
      if (lp == 0 || std::wcscmp(reinterpret_cast<const wchar_t*>(lp), L"ImmersiveColorSet") == 0)
        themeMayHaveChanged();
      return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_COMMAND:
      if (HIWORD(wp) == 0) clicked(LOWORD(wp));
      return 0;
    case WM_TIMER:
      if (wp == kRetryTimer) {
        if (iconShown_ || quitRequested_) {
          KillTimer(hwnd, kRetryTimer);
        } else {
          addIcon();
        }
      }
      return 0;
    case WM_DPICHANGED:
      // The small icon's size follows the DPI; a picture made for the old one would be scaled.
      if (makeIcon(LOWORD(wp))) updateIcon(NIF_ICON);
      return 0;
    case WM_ENTERIDLE:
      // NOLINTNEXTLINE(performance-no-int-to-ptr): WM_ENTERIDLE's lParam is the menu's window.
      if (wp == MSGF_MENU) openMenuWindow_ = reinterpret_cast<HWND>(lp);
      return 0;
    case kQuitMessage:
      if (quitRequested_) finish();  // sent by quit() alone; one from another program is ignored
      return 0;
    case WM_QUERYENDSESSION:
      // A disk being written would be left unusable by a restart: the reason set with
      // ShutdownBlockReasonCreate is what Windows shows the user meanwhile.
      return shutdownBlocked_ ? FALSE : TRUE;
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
      setPromptOwnerWindow(nullptr);
      PostQuitMessage(0);
      return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

NOTIFYICONDATAW win32TrayShell::iconData(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd_.load();
  data.uID = kIconID;
  // Under NOTIFYICON_VERSION_4 the standard tooltip shows only when asked for.
  data.uFlags = (flags & NIF_TIP) ? flags | NIF_SHOWTIP : flags;
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = icon_.get();
  wcsncpy(data.szTip, tooltip_.c_str(), std::size(data.szTip) - 1);
  return data;
}

// While Windows starts, Shell_NotifyIconW often fails (ERROR_TIMEOUT among others) before the
// notification area is ready, and the taskbar may already have announced itself: the add is
// retried on a timer until it holds. A timed-out add may still have been applied; the add then
// fails for good ("already there"), while a modify succeeds: that means the icon exists.
bool win32TrayShell::addIcon() {
  HWND hwnd = hwnd_.load();
  if (!hwnd) return false;
  const NOTIFYICONDATAW data = iconData(NIF_MESSAGE | NIF_TIP | (icon_ ? NIF_ICON : 0));
  iconShown_ = notify_(NIM_ADD, data) || notify_(NIM_MODIFY, data);
  if (iconShown_) {
    // Keyboard selection and the anchor point of the click; a shell that refuses it sends the old
    // mouse messages, which are still understood.
    NOTIFYICONDATAW version = iconData(0);
    version.uVersion = NOTIFYICON_VERSION_4;
    version4_ = notify_(NIM_SETVERSION, version);
    KillTimer(hwnd, kRetryTimer);
  } else {
    SetTimer(hwnd, kRetryTimer, kRetryMillis, nullptr);
  }
  return iconShown_;
}

void win32TrayShell::updateIcon(UINT flags) {
  if (!hwnd_.load() || quitRequested_) return;
  if (iconShown_ && notify_(NIM_MODIFY, iconData(flags))) return;
  // Not there (yet, or any more): added whole, with everything known so far.
  addIcon();
}

void win32TrayShell::removeIcon() {
  // Always asked, whatever the adds reported: one that timed out may have been applied later, and
  // an icon left behind stays in the notification area as a ghost until the pointer passes over it.
  if (HWND hwnd = hwnd_.load()) {
    KillTimer(hwnd, kRetryTimer);
    notify_(NIM_DELETE, iconData(0));
  }
  iconShown_ = false;
}

bool win32TrayShell::makeIcon(UINT dpi) {
  if (iconBytes_.empty()) return false;
  HWND hwnd = hwnd_.load();
  if (dpi == 0) dpi = hwnd ? GetDpiForWindow(hwnd) : 0;
  if (dpi == 0) dpi = 96;
  iconHandle made(
      iconFromICO(iconBytes_, GetSystemMetricsForDpi(SM_CXSMICON, dpi), GetSystemMetricsForDpi(SM_CYSMICON, dpi)));
  if (!made) {
    logDebug("tray: the icon bytes could not be made into an icon");
    return false;
  }
  if (badge_ != iconBadge::none) {
    // The state's badge, drawn on the logo at the size the notification area shows.
    bgraPicture picture = pictureOf(made.get());
    drawBadge(picture, badge_, theme_);
    if (HICON badged = picture.Pixels.empty() ? nullptr : iconOf(picture)) made.reset(badged);
  }
  icon_ = std::move(made);
  return true;
}

void win32TrayShell::setIcon(std::span<const std::uint8_t> ico) {
  std::vector<std::uint8_t> bytes(ico.begin(), ico.end());
  onWindowThread([&] {
    std::vector<std::uint8_t> previous = std::exchange(iconBytes_, std::move(bytes));
    if (!makeIcon()) {
      iconBytes_ = std::move(previous);
      return;
    }
    updateIcon(NIF_ICON);
  });
}

void win32TrayShell::showState(const std::string&, iconBadge badge, const std::string& tooltip) {
  std::wstring wide = toWide(tooltip);
  onWindowThread([&] {
    UINT flags = 0;
    if (badge != badge_) {
      const iconBadge previous = std::exchange(badge_, badge);
      if (iconBytes_.empty() || makeIcon()) {
        flags |= NIF_ICON;
      } else {
        badge_ = previous;
      }
    }
    if (wide != tooltip_) {
      tooltip_ = wide;
      flags |= NIF_TIP;
    }
    if (flags) updateIcon(flags);
  });
}

void win32TrayShell::onMenuOpened(std::function<void()> handler) {
  onWindowThread([&] { menuOpened_ = std::move(handler); });
}

taskbarTheme win32TrayShell::readTaskbarTheme() {
  DWORD value = 0;
  DWORD size = sizeof value;
  const LSTATUS read =
      RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"SystemUsesLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
  return taskbarThemeFrom(read == ERROR_SUCCESS ? std::optional<std::uint32_t>(value) : std::nullopt);
}

void win32TrayShell::themeMayHaveChanged() {
  const taskbarTheme now = readTaskbarTheme();
  if (now == theme_) return;
  theme_ = now;
  // The plain logo looks the same on either taskbar; only a badge's ring follows it.
  if (badge_ != iconBadge::none && makeIcon()) updateIcon(NIF_ICON);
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
  std::wstring text = menuLabel(title);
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

void win32TrayShell::notify(const std::string& title, const std::string& text, notifyKind kind) {
  const std::wstring wideTitle = toWide(title);
  // An empty text would take a balloon away rather than show one.
  const std::wstring wideText = text.empty() ? std::wstring(L" ") : toWide(text);
  onWindowThread([&] {
    if (!hwnd_.load() || quitRequested_ || !iconShown_) return;
    NOTIFYICONDATAW data = iconData(NIF_INFO);
    copyField(data.szInfoTitle, wideTitle);
    copyField(data.szInfo, wideText);
    data.dwInfoFlags = kind == notifyKind::error ? NIIF_ERROR : kind == notifyKind::warning ? NIIF_WARNING : NIIF_INFO;
    if (!notify_(NIM_MODIFY, data)) logDebug("tray: Shell_NotifyIconW(NIF_INFO) failed");
  });
}

void win32TrayShell::quit() {
  if (quitRequested_.exchange(true)) return;
  if (HWND hwnd = hwnd_.load()) PostMessageW(hwnd, kQuitMessage, 0, 0);
}

void win32TrayShell::blockShutdown(const std::string& reason) {
  onWindowThread([&] {
    // Only the thread that made the window may set or lift its reason.
    HWND hwnd = hwnd_.load();
    if (hwnd && !ShutdownBlockReasonCreate(hwnd, toWide(reason).c_str()))
      logDebug("tray: ShutdownBlockReasonCreate failed: %s", systemErrorText(GetLastError()));
    shutdownBlocked_ = true;
  });
}

void win32TrayShell::allowShutdown() {
  onWindowThread([&] {
    if (HWND hwnd = hwnd_.load()) ShutdownBlockReasonDestroy(hwnd);
    shutdownBlocked_ = false;
  });
}

void win32TrayShell::showMenu(POINT at) {
  HWND hwnd = hwnd_.load();
  if (!menu_ || menuOpen_) return;
  if (menuOpened_) menuOpened_();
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
