// Registration for restart, Windows body: RegisterApplicationRestart with the tray's own options.
#include "lifecycle/restart_registration.h"

#include <windows.h>

#include <cstdio>

#include "foundation/wide_text.h"

namespace kelvo {

Status registerForRestart(const std::string& configPath) {
  // Not after a reboot for an update: the Run value starts the tray at logon anyway, and a second
  // start would only end at the single-instance guard.
  HRESULT hr = RegisterApplicationRestart(toWide(restartArguments(configPath)).c_str(), RESTART_NO_REBOOT);
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    return fail(std::string("register for restart: HRESULT ") + code);
  }
  return {};
}

}  // namespace kelvo
