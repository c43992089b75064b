// Access rules of the shared data folder, and making its folders ready without following a user's links.
#pragma once

#include <span>
#include <string>

#include "foundation/error.h"

namespace kelvo {

enum class folderAccess {
  // SYSTEM and Administrators change everything; every user reads (agent.conf, read by the
  // unelevated tray, is changed only by elevated processes).
  usersRead,
  // Users may add files (their log) but neither list, change nor delete what others made; each keeps
  // what they made (Windows: CREATOR OWNER). POSIX: 0755, written only by its owner.
  usersAddFiles,
  // Users may add their own subfolder but neither list nor remove others' (POSIX: 01733).
  usersAddFolders,
};

// What was found at a folder's place, read on a handle opened without following a link there.
struct folderFacts {
  bool exists = false;
  bool isLink = false;  // a symbolic link, a junction or any other reparse point
  // The owner is Administrators, SYSTEM (POSIX: root) or the account running the step.
  bool ownedByAdministrators = false;
};

enum class folderStep {
  create,    // nothing there: made with its owner and rules in one step
  keep,      // ours already: its rules set again, the owner left
  takeOver,  // made by a user: owner and rules replaced
  refuse,    // a link: nothing is changed there or behind it
};

// What the setup step does with a folder it found as `facts`.
folderStep decideFolderStep(const folderFacts& facts);

// A folder inside the data folder and the rules it gets.
struct sharedFolder {
  const char* name;
  folderAccess access;
};

// Makes the data folder `root` (usersRead) and each of `children` inside it ready for the machine,
// each as decideFolderStep says, set on the handle that was checked, never again by name; then
// precreates `logFile` inside the child `logFolder`: every user may append to it and read it, none may
// truncate, overwrite or delete it (POSIX: root's, mode 0666, which cannot forbid truncation to those
// who may append). A link found at the log's name is removed, never followed. Needs an administrator
// (POSIX: root for folders made by other accounts). Returns the step taken for `root`: after
// folderStep::takeOver, what a user left inside may be theirs.
Result<folderStep> prepareMachineFolders(const std::string& root, std::span<const sharedFolder> children,
                                         const std::string& logFolder, const std::string& logFile);

}  // namespace kelvo
