// Opening an address in the user's default browser, never with more rights than the user's own.
#pragma once

#include <string>

#include "foundation/error.h"

namespace kelvo {

// What an elevated tray answers when the page cannot be opened without its rights.
inline constexpr const char* kOpenByHandText =
    "the page could not be opened without administrator rights: open the address in your browser by hand";

// Starts the platform's URL handler for `url`, without waiting for it; `elevated` is whether this
// process runs with an administrator's rights (processElevated()).
// Not elevated: Windows runs rundll32.exe url.dll,FileProtocolHandler URL from the system folder with a
// shown window (the browser inherits the show state); elsewhere xdg-open URL when it is on PATH,
// otherwise the same rundll32.exe command (so stand-ins can take its place).
// Elevated: a browser started from here would run with those rights. Windows asks the desktop's shell
// (Explorer, running as the signed-in user without them) to open it, and fails with kOpenByHandText
// when there is no such shell; POSIX has no such shell and always fails so.
Status launchBrowser(const std::string& url, bool elevated);

// The same with this process's own rights: Windows asks processElevated() (a test program that set a
// tool folder, see command_runner.h, gets its stand-in handler); POSIX, which has neither UAC nor a
// desktop shell to go through, starts the handler as the account the tray runs as.
Status launchBrowser(const std::string& url);

}  // namespace kelvo
