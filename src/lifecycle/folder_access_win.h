// The data folder's access lists on Windows, visible to its tests: read back entry by entry with GetAce.
#pragma once

#include <windows.h>

#include <memory>

#include "foundation/error.h"
#include "foundation/unique_handle_win.h"
#include "lifecycle/folder_access.h"

namespace kelvo {

using aclPtr = localMemory<ACL>;

// SYSTEM and Administrators full control of the folder and all below. usersRead: Users read and run
// everything below. usersAddFiles / usersAddFolders: Users only pass through and add a file (a
// subfolder) on the folder itself, CREATOR OWNER changes (never re-owns or re-rules) what it made.
Result<aclPtr> folderAcl(folderAccess access);

// The account running the setup step (SYSTEM from the installer, or the administrator who ran it)
// trusts what it owns as it trusts itself.
bool ownedByThisAccount(PSID owner);

// The shared log file's list: SYSTEM and Administrators full control, Users read and append only.
Result<aclPtr> sharedLogAcl();

}  // namespace kelvo
