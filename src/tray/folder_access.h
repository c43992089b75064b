// Access rules of the shared data folder: who may read it and who may change what is in it.
#pragma once

#include <string>

#include "foundation/error.h"

namespace kelvo {

enum class folderAccess {
  // SYSTEM and Administrators change everything; every user reads (agent.conf, read by the
  // unelevated tray, is changed only by elevated processes).
  usersRead,
  // As usersRead, and every user also creates and changes files (the tray's log, downloads).
  usersChange,
};

// Gives the folder exactly `access`'s rules, no longer taken from its parent, and makes every file
// and folder inside take them on. Changing them needs an administrator on Windows.
Status setFolderAccess(const std::string& folder, folderAccess access);

}  // namespace kelvo
