// Quit requests on Windows: a named auto-reset event in the session's own namespace ("Local\").
#include <windows.h>

#include <thread>

#include "foundation/wide_text.h"
#include "tray/handover.h"

namespace kelvo {

namespace {

std::wstring eventName(const std::string& name) { return toWide("Local\\" + name + ".quit"); }

class eventListener final : public quitRequests {
 public:
  eventListener(HANDLE request, HANDLE stop, std::function<void()> onRequest)
      : request_(request), stop_(stop), thread_([this, on = std::move(onRequest)] {
          HANDLE both[] = {request_, stop_};
          while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) on();
        }) {}
  ~eventListener() override {
    SetEvent(stop_);
    thread_.join();
    CloseHandle(request_);
    CloseHandle(stop_);
  }

 private:
  HANDLE request_;
  HANDLE stop_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<quitRequests> listenForQuitRequests(const std::string& name, std::function<void()> onRequest) {
  // The default access rules of the user's objects: the same user's elevated start may signal it.
  HANDLE request = CreateEventW(nullptr, FALSE, FALSE, eventName(name).c_str());
  if (!request) return nullptr;
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop) {
    CloseHandle(request);
    return nullptr;
  }
  return std::make_unique<eventListener>(request, stop, std::move(onRequest));
}

bool requestQuit(const std::string& name) {
  HANDLE request = OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName(name).c_str());
  if (!request) return false;
  const BOOL ok = SetEvent(request);
  CloseHandle(request);
  return ok != FALSE;
}

}  // namespace kelvo
