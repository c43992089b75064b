// Quit requests on Windows: a named auto-reset event in the session's own namespace ("Local\").
#include <windows.h>

#include <thread>
#include <utility>

#include "foundation/scoped_handle_win.h"
#include "foundation/wide_text.h"
#include "tray/handover.h"

namespace kelvo {

namespace {

std::wstring eventName(const std::string& name) { return toWide("Local\\" + name + ".quit"); }

class eventListener final : public quitRequests {
 public:
  eventListener(kernelHandle request, kernelHandle stop, std::function<void()> onRequest)
      : request_(std::move(request)), stop_(std::move(stop)), thread_([this, on = std::move(onRequest)] {
          HANDLE both[] = {request_.get(), stop_.get()};
          while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) on();
        }) {}
  ~eventListener() override {
    SetEvent(stop_.get());
    thread_.join();
  }

 private:
  kernelHandle request_;
  kernelHandle stop_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<quitRequests> listenForQuitRequests(const std::string& name, std::function<void()> onRequest) {
  // The default access rules of the user's objects: the same user's elevated start may signal it.
  kernelHandle request(CreateEventW(nullptr, FALSE, FALSE, eventName(name).c_str()));
  if (!request) return nullptr;
  kernelHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return nullptr;
  return std::make_unique<eventListener>(std::move(request), std::move(stop), std::move(onRequest));
}

bool requestQuit(const std::string& name) {
  const kernelHandle request(OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName(name).c_str()));
  if (!request) return false;
  return SetEvent(request.get()) != FALSE;
}

}  // namespace kelvo
