// The writer process's hold on the session's end, Windows body: its own hidden window and block reason.
#include <windows.h>

#include <future>
#include <thread>

#include "foundation/wide_text.h"
#include "writer/writer_process.h"

namespace kelvo {

namespace {

constexpr const wchar_t* kWindowClass = L"KelvoRecoveryWriter";
// Sent by the destructor alone; a lower-integrity process cannot send it to the elevated writer's window.
constexpr UINT kStopMessage = WM_APP + 1;

LRESULT CALLBACK blockWindowProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  switch (message) {
    // WM_QUERYENDSESSION: not now, a disk cut off half-way is unusable (Windows shows the reason set on this
    // window). WM_ENDSESSION: the session ends all the same only when the user insists; nothing here can make
    // the write safe then. WM_CLOSE: only the writer ends its window, a close from elsewhere would lift the
    // block mid-write. FALSE and 0 are one value: each answers "no" or "handled" as its message reads it.
    case WM_QUERYENDSESSION:
    case WM_ENDSESSION:
    case WM_CLOSE: return 0;
    case kStopMessage:
      ShutdownBlockReasonDestroy(hwnd);
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(hwnd, message, wp, lp);
  }
}

}  // namespace

struct sessionEndBlock::state {
  std::thread thread;
  HWND hwnd = nullptr;
};

sessionEndBlock::sessionEndBlock(const std::string& reason) : state_(std::make_unique<state>()) {
  std::promise<HWND> made;
  auto madeWindow = made.get_future();
  state_->thread = std::thread([&made, wide = toWide(reason)] {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &blockWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    // Failures are not logged: the elevated writer writes no file of the user's. Without a window the
    // write goes on all the same, as a windowless process would have.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      made.set_value(nullptr);
      return;
    }
    // Top-level and never shown: a message-only window would not be asked about the session's end. Its
    // title is the name Windows lists the writer under while it holds the session.
    HWND hwnd = CreateWindowExW(0, kWindowClass, L"Kelvo recovery disk writer", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, instance, nullptr);
    if (!hwnd) {
      made.set_value(nullptr);
      return;
    }
    // Only the thread that made the window may set its reason (else ERROR_ACCESS_DENIED). Without one the
    // window still answers "not now", and Windows names the writer by the window's title.
    (void)ShutdownBlockReasonCreate(hwnd, wide.c_str());
    made.set_value(hwnd);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  state_->hwnd = madeWindow.get();
  if (!state_->hwnd) state_->thread.join();
}

sessionEndBlock::~sessionEndBlock() {
  if (!state_->thread.joinable()) return;
  PostMessageW(state_->hwnd, kStopMessage, 0, 0);
  state_->thread.join();
}

nativeWindow sessionEndBlock::window() const { return state_->hwnd; }

}  // namespace kelvo
