// The data folder's access list on Windows, visible to its tests: Wine keeps no file's DACL, so
// the list is checked as built rather than read back from the file system.
#pragma once

#include <windows.h>

#include <memory>

#include "foundation/error.h"
#include "tray/folder_access.h"

namespace kelvo {

struct localFreeAcl {
  void operator()(ACL* p) const { LocalFree(p); }
};
using aclPtr = std::unique_ptr<ACL, localFreeAcl>;

// SYSTEM and Administrators full control, Users `access`'s rights; each inherited by every file and
// folder below.
Result<aclPtr> folderAcl(folderAccess access);

}  // namespace kelvo
