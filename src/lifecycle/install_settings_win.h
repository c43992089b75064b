// The installer's settings on Windows, visible to its tests: what a key's security descriptor allows.
#pragma once

#include <windows.h>

#include "lifecycle/install_settings.h"

namespace kelvo {

// The facts of a key found with security descriptor `sd` (owner and DACL present): its owner, and
// what its allowing entries that apply to the key itself grant anyone other than SYSTEM,
// Administrators or this account. No DACL at all lets everyone do everything.
settingsPlaceFacts factsOfKeyDescriptor(PSECURITY_DESCRIPTOR sd, bool isLink);

}  // namespace kelvo
