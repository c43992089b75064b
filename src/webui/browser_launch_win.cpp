// Opening an address in the user's default browser, Windows body: the shell's URL handler, or the
// desktop's own shell when this process is elevated.
#include <windows.h>
#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>

#include <memory>

#include "foundation/command_runner.h"
#include "foundation/self_launch.h"
#include "foundation/wide_text.h"
#include "webui/browser_launch.h"

namespace kelvo {

namespace {

struct comRelease {
  void operator()(IUnknown* p) const { p->Release(); }
};
template <class T>
using comPtr = std::unique_ptr<T, comRelease>;

template <class T>
comPtr<T> queryInterface(IUnknown* from, REFIID iid) {
  void* out = nullptr;
  if (!from || FAILED(from->QueryInterface(iid, &out))) return nullptr;
  return comPtr<T>(static_cast<T*>(out));
}

// The desktop's Shell object, served by Explorer in the signed-in user's session with that user's
// own rights: IShellWindows finds the desktop window, its browser's active view yields the
// automation object of its background, whose Application is IShellDispatch2.
comPtr<IShellDispatch2> desktopShell() {
  IShellWindows* rawWindows = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                              reinterpret_cast<void**>(&rawWindows))))
    return nullptr;
  comPtr<IShellWindows> windows(rawWindows);
  VARIANT location{};
  location.vt = VT_I4;
  location.lVal = CSIDL_DESKTOP;
  VARIANT root{};
  root.vt = VT_EMPTY;
  LONG hwnd = 0;
  IDispatch* rawFound = nullptr;
  if (windows->FindWindowSW(&location, &root, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, &rawFound) != S_OK || !rawFound)
    return nullptr;
  comPtr<IDispatch> found(rawFound);
  auto services = queryInterface<IServiceProvider>(found.get(), IID_IServiceProvider);
  if (!services) return nullptr;
  IShellBrowser* rawBrowser = nullptr;
  if (FAILED(services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(&rawBrowser))))
    return nullptr;
  comPtr<IShellBrowser> browser(rawBrowser);
  IShellView* rawView = nullptr;
  if (FAILED(browser->QueryActiveShellView(&rawView)) || !rawView) return nullptr;
  comPtr<IShellView> view(rawView);
  IDispatch* rawBackground = nullptr;
  if (FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, reinterpret_cast<void**>(&rawBackground))))
    return nullptr;
  comPtr<IDispatch> background(rawBackground);
  auto folderView = queryInterface<IShellFolderViewDual>(background.get(), IID_IShellFolderViewDual);
  if (!folderView) return nullptr;
  IDispatch* rawApplication = nullptr;
  if (FAILED(folderView->get_Application(&rawApplication)) || !rawApplication) return nullptr;
  comPtr<IDispatch> application(rawApplication);
  return queryInterface<IShellDispatch2>(application.get(), IID_IShellDispatch2);
}

struct bstr {
  explicit bstr(const std::string& text) : value(SysAllocString(toWide(text).c_str())) {}
  ~bstr() { SysFreeString(value); }
  bstr(const bstr&) = delete;
  bstr& operator=(const bstr&) = delete;
  BSTR value;
};

Status openThroughDesktopShell(const std::string& url) {
  // Any thread may ask; one whose COM is set up otherwise already keeps it so.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const bool initialized = SUCCEEDED(init);
  Status out = fail(kOpenByHandText);
  if (auto shell = desktopShell()) {
    bstr file(url);
    bstr verb("open");
    VARIANT none{};
    none.vt = VT_EMPTY;
    VARIANT operation{};
    operation.vt = VT_BSTR;
    operation.bstrVal = verb.value;
    VARIANT show{};
    show.vt = VT_I4;
    show.lVal = SW_SHOWNORMAL;
    if (file.value && verb.value && SUCCEEDED(shell->ShellExecute(file.value, none, none, operation, show))) out = {};
  }
  if (initialized) CoUninitialize();
  return out;
}

}  // namespace

Status launchBrowser(const std::string& url, bool elevated) {
  // A browser that does not drop the rights it was started with would browse as an administrator.
  if (elevated) return openThroughDesktopShell(url);
  // Shown: rundll32 hands its show state on to the browser it starts, and a browser that was not
  // yet running would otherwise open invisible.
  return startCommand("rundll32.exe", {"url.dll,FileProtocolHandler", url}, window::shown);
}

// A test program with stand-in tools gets its stand-in handler: Wine gives every process a full
// administrator's token, so the rights alone would send each test's page to the desktop's browser.
Status launchBrowser(const std::string& url) {
  return launchBrowser(url, processElevated() && toolFolderForTesting().empty());
}

}  // namespace kelvo
