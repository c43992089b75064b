// Quit requests on Windows: a named auto-reset event in the session's own namespace ("Local\").
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <thread>
#include <utility>

#include "foundation/account_win.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"
#include "lifecycle/handover.h"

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
  // Owned by the user, open to the user, Administrators and SYSTEM: the same user's elevated start may
  // signal it, and a start as another account can read whose it is (and is told to leave it alone).
  auto security = ownedByUserWithAdministrators();
  if (!security) return nullptr;
  kernelHandle request(CreateEventW(security->get(), FALSE, FALSE, eventName(name).c_str()));
  // One that was there already is another process's: this tray does not listen on it.
  if (!request || GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
  kernelHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return nullptr;
  return std::make_unique<eventListener>(std::move(request), std::move(stop), std::move(onRequest));
}

std::optional<std::string> listenerAccount(const std::string& name) {
  // READ_CONTROL is what reading the owner takes; the event's access list grants it to Administrators.
  const kernelHandle event(OpenEventW(READ_CONTROL, FALSE, eventName(name).c_str()));
  if (!event) return std::nullopt;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(event.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return std::nullopt;
  const localMemory<> held(descriptor);
  std::optional<std::string> account;
  LPWSTR text = nullptr;
  if (owner && ConvertSidToStringSidW(owner, &text)) {
    const localMemory<wchar_t> heldText(text);
    account = toUtf8(text);
  }
  return account;
}

std::string thisAccount() {
  auto sid = currentUserSid();
  return sid ? toUtf8(*sid) : std::string();
}

bool requestQuit(const std::string& name) {
  const kernelHandle request(OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName(name).c_str()));
  if (!request) return false;
  return SetEvent(request.get()) != FALSE;
}

}  // namespace kelvo
