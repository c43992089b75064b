// The machine's quit signal on Windows: a manual-reset event in "Global\", set by the installer as SYSTEM.
#include "lifecycle/quit_signal_win.h"

#include <aclapi.h>
#include <psapi.h>
#include <sddl.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/account_win.h"
#include "foundation/format.h"
#include "foundation/tray_log.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {

std::wstring eventName(const std::string& name) { return toWide("Global\\" + name); }

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
  const localMemory<wchar_t> held(text);
  return toUtf8(text);
}

quitSignalFacts factsOfObject(HANDLE object) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return {};
  const localMemory<> held(descriptor);
  return quitSignalFactsOf(descriptor);
}

class eventWatch final : public quitSignalWatch {
 public:
  eventWatch(kernelHandle signal, kernelHandle stop, std::function<void()> onQuit)
      : signal_(std::move(signal)), stop_(std::move(stop)), thread_([this, on = std::move(onQuit)] { watch(on); }) {}
  ~eventWatch() override {
    SetEvent(stop_.get());
    thread_.join();
  }

 private:
  void watch(const std::function<void()>& onQuit) {
    // Set already: left set by whoever holds it. Taken only once it has been cleared and set anew.
    if (WaitForSingleObject(signal_.get(), 0) == WAIT_OBJECT_0) {
      logDebug("quitSignal: found set at start; waiting for it to be cleared before it counts");
      while (WaitForSingleObject(signal_.get(), 0) == WAIT_OBJECT_0) {
        if (WaitForSingleObject(stop_.get(), 500) == WAIT_OBJECT_0) return;
      }
    }
    HANDLE both[] = {signal_.get(), stop_.get()};
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) {
      logDebug("quitSignal: set by the installer; this tray quits");
      onQuit();
    }
  }

  kernelHandle signal_;
  kernelHandle stop_;
  std::thread thread_;
};

// Processes other than this one running a file of this program's name, opened only to wait for them.
std::vector<kernelHandle> runningTrays() {
  std::vector<kernelHandle> out;
  wchar_t self[MAX_PATH] = {};
  const DWORD selfLength = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (selfLength == 0 || selfLength >= MAX_PATH) return out;
  const std::wstring selfPath(self, selfLength);
  const std::wstring ownName = selfPath.substr(selfPath.find_last_of(L"\\/") + 1);
  std::vector<DWORD> pids(4096);
  DWORD bytes = 0;
  if (!EnumProcesses(pids.data(), static_cast<DWORD>(pids.size() * sizeof(DWORD)), &bytes)) return out;
  pids.resize(bytes / sizeof(DWORD));
  for (DWORD pid : pids) {
    if (pid == 0 || pid == GetCurrentProcessId()) continue;
    kernelHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) continue;
    wchar_t image[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    if (!QueryFullProcessImageNameW(process.get(), 0, image, &length)) continue;
    const std::wstring path(image, length);
    const std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    if (CompareStringOrdinal(name.c_str(), -1, ownName.c_str(), -1, TRUE) == CSTR_EQUAL)
      out.push_back(std::move(process));
  }
  return out;
}

}  // namespace

quitSignalFacts quitSignalFactsOf(PSECURITY_DESCRIPTOR descriptor) {
  quitSignalFacts facts;
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  BOOL present = FALSE;
  BOOL daclDefaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) ||
      !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &daclDefaulted))
    return facts;
  facts.Readable = true;
  facts.OwnerSid = sidText(owner);
  facts.HasAccessList = present && dacl;
  if (!facts.HasAccessList) return facts;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      facts.Readable = false;
      return facts;
    }
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      facts.Grants.push_back({sidText(const_cast<DWORD*>(&allowed->SidStart)), allowed->Mask, true});
    } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      const auto* denied = static_cast<ACCESS_DENIED_ACE*>(ace);
      facts.Grants.push_back({sidText(const_cast<DWORD*>(&denied->SidStart)), denied->Mask, false});
    } else {
      // An entry of a kind not read here (callback, object entries) may grant anything.
      facts.Grants.push_back({"", 0xFFFFFFFF, true});
    }
  }
  return facts;
}

std::unique_ptr<quitSignalWatch> watchMachineQuit(const std::string& name, std::function<void()> onQuit) {
  const std::wstring wide = eventName(name);
  constexpr DWORD kAccess = SYNCHRONIZE | READ_CONTROL;
  kernelHandle signal(OpenEventW(kAccess, FALSE, wide.c_str()));
  if (!signal) signal.reset(OpenEventW(SYNCHRONIZE, FALSE, wide.c_str()));  // one that hides whose it is
  if (!signal) {
    auto security = securityFromSddl(kQuitSignalSddl);
    if (!security) return nullptr;
    // Asking only for waiting and reading: even the tray that makes it holds no right to set it.
    signal.reset(CreateEventExW(security->get(), wide.c_str(), CREATE_EVENT_MANUAL_RESET, kAccess));
    if (!signal) return nullptr;
  }
  if (judgeQuitSignal(factsOfObject(signal.get())) == quitSignalStanding::foreign)
    logDebug("quitSignal: the machine's quit signal was made by another account with rights of its own; it is "
             "taken only as a request to quit");
  kernelHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return nullptr;
  return std::make_unique<eventWatch>(std::move(signal), std::move(stop), std::move(onQuit));
}

Status quitEveryTray(const std::string& name, std::chrono::milliseconds wait) {
  // Opened, never made: a signal made here would be one more object a user could wait on and squat.
  // Nothing of it is read; it is set, then cleared.
  const kernelHandle signal(OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName(name).c_str()));
  if (!signal) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return {};
    return fail(errorf("open the quit signal: %s", systemErrorText(code)));
  }
  std::vector<kernelHandle> trays = runningTrays();
  if (!SetEvent(signal.get())) return fail(errorf("set the quit signal: %s", systemErrorText(GetLastError())));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (const kernelHandle& tray : trays) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    WaitForSingleObject(tray.get(), static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0)));
  }
  // Cleared again, so that trays started after the installation do not end at once.
  if (!ResetEvent(signal.get())) return fail(errorf("clear the quit signal: %s", systemErrorText(GetLastError())));
  return {};
}

}  // namespace kelvo
