// Making the data folder ready, POSIX body: each folder opened beneath its checked parent, never through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "foundation/host.h"
#include "foundation/unique_handle_posix.h"
#include "lifecycle/folder_access.h"

namespace kelvo {

namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

// Nobody but the owner writes a folder a more privileged process writes into; the cache lets users
// add their own subfolder without listing or removing others' (as /tmp, without the listing).
mode_t folderMode(folderAccess access) { return access == folderAccess::usersAddFolders ? 01733 : 0755; }

bool ownedByAdministrators(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

struct openedFolder {
  folderFacts facts;
  fileDescriptor fd;  // open when the folder exists and is no link
};

// `name` in the folder `parent`, opened without following a link there.
Result<openedFolder> openFolderAt(int parent, const std::string& name, const std::string& path) {
  openedFolder out;
  out.fd.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.fd) {
    const int err = errno;
    struct stat st{};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return out;
      return fail("open " + path + ": " + errnoText(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      out.facts = {.exists = true, .isLink = true, .ownedByAdministrators = ownedByAdministrators(st)};
      return out;
    }
    if (!S_ISDIR(st.st_mode)) return fail(path + " is not a folder");
    return fail("open " + path + ": " + errnoText(err));
  }
  struct stat st{};
  if (::fstat(out.fd.get(), &st) != 0) return fail("stat " + path + ": " + errnoText(errno));
  out.facts = {.exists = true, .isLink = false, .ownedByAdministrators = ownedByAdministrators(st)};
  return out;
}

// The folder `name` in `parent` made ready as decideFolderStep says; its descriptor for what goes inside.
Result<fileDescriptor> prepareFolderAt(int parent, const std::string& name, const std::string& path,
                                       folderAccess access, folderStep* taken = nullptr) {
  auto found = openFolderAt(parent, name, path);
  if (!found) return fail(found.error());
  const folderStep step = decideFolderStep(found->facts);
  if (taken) *taken = step;
  switch (step) {
    case folderStep::refuse: return fail(path + " is a link; nothing was changed there");
    case folderStep::create: {
      if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("create " + path + ": " + errnoText(errno));
      // Whatever is there now is checked again: another account may have been quicker.
      found = openFolderAt(parent, name, path);
      if (!found) return fail(found.error());
      if (!found->fd || decideFolderStep(found->facts) != folderStep::keep)
        return fail("create " + path + ": another account made it first");
      break;
    }
    case folderStep::takeOver:
      // Only root may give a folder away; anyone else keeps what another account made untouched.
      if (::fchown(found->fd.get(), ::geteuid(), ::getegid()) != 0)
        return fail("take over " + path + ": " + errnoText(errno));
      break;
    case folderStep::keep: break;
  }
  if (::fchmod(found->fd.get(), folderMode(access)) != 0)
    return fail("set access rules of " + path + ": " + errnoText(errno));
  return std::move(found->fd);
}

// The shared log: a fresh regular file with one name, ours; whatever else is at the name is removed.
Status prepareLogFile(int folder, const std::string& name, const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NONBLOCK: a FIFO planted at the name must not hold the step up waiting for a reader.
    fileDescriptor fd(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_APPEND, 0600));
    struct stat st{};
    if (fd && ::fstat(fd.get(), &st) != 0) return fail("stat " + path + ": " + errnoText(errno));
    if (fd && S_ISREG(st.st_mode) && st.st_nlink == 1 && ownedByAdministrators(st)) {
      if (::fchmod(fd.get(), 0666) != 0) return fail("set access rules of " + path + ": " + errnoText(errno));
      return {};
    }
    // A link, a FIFO, a second name of another file, a file of another account: its name goes.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
      return fail("remove " + path + ": " + errnoText(errno));
  }
  return fail("create " + path + ": something was put there again");
}

}  // namespace

Result<folderStep> prepareMachineFolders(const std::string& root, std::span<const sharedFolder> children,
                                         const std::string& logFolder, const std::string& logFile) {
  // The folder that holds the data folder is the system's (or the installing account's), never another user's.
  const std::filesystem::path rootPath = fsPath(root);
  const std::string parentPath = rootPath.has_parent_path() ? pathText(rootPath.parent_path()) : ".";
  const std::string rootName = pathText(rootPath.filename());
  fileDescriptor parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return fail("open " + parentPath + ": " + errnoText(errno));
  folderStep rootStep = folderStep::keep;
  auto top = prepareFolderAt(parent.get(), rootName, root, folderAccess::usersRead, &rootStep);
  if (!top) return fail(top.error());
  for (const sharedFolder& child : children) {
    const std::string path = joinPath(root, child.name);
    auto folder = prepareFolderAt(top->get(), child.name, path, child.access);
    if (!folder) return fail(folder.error());
    if (logFolder == child.name) {
      if (Status log = prepareLogFile(folder->get(), logFile, joinPath(path, logFile)); !log) return fail(log.error());
    }
  }
  return rootStep;
}

}  // namespace kelvo
