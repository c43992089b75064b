// The quit signal's access list and how its security is read, for the Windows body and its tests.
#pragma once

#include <windows.h>

#include "lifecycle/quit_signal.h"

namespace kelvo {

// SYSTEM and Administrators: every right; Users and the owner (OWNER RIGHTS, so that the tray that made
// it cannot rewrite the list): waiting and reading its security. "P": no entry inherited from anywhere.
inline constexpr const wchar_t* kQuitSignalSddl =
    L"D:P(A;;0x1F0003;;;SY)(A;;0x1F0003;;;BA)(A;;0x120000;;;BU)(A;;0x120000;;;S-1-3-4)";

// The owner and access list of a security descriptor, as judgeQuitSignal takes them.
quitSignalFacts quitSignalFactsOf(PSECURITY_DESCRIPTOR descriptor);

}  // namespace kelvo
