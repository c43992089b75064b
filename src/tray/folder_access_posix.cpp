// Access rules of the data folder, POSIX body: permission bits standing in for the Windows rules.
#include "tray/folder_access.h"

#include <filesystem>
#include <system_error>

#include "foundation/host.h"

namespace kelvo {

Status setFolderAccess(const std::string& folder, folderAccess access) {
  namespace fs = std::filesystem;
  // Everyone reads; for a shared folder everyone also writes, the sticky bit keeping each user's
  // files their own (as in /tmp).
  const fs::perms bits = access == folderAccess::usersRead
                             ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec
                             : fs::perms::all | fs::perms::sticky_bit;
  std::error_code ec;
  fs::permissions(fsPath(folder), bits, fs::perm_options::replace, ec);
  if (ec) return fail("set access rules of " + folder + ": " + ec.message());
  return {};
}

}  // namespace kelvo
