// The machine's request to every tray in every session to quit, set by the installer before it replaces the files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace kelvo {

inline constexpr const char* kMachineQuitName = "KelvoBackupTray.quit-all";

// Windows: a manual-reset event in the machine's namespace ("Global\"), whose access list lets SYSTEM
// and Administrators set it and everyone else only wait on it and read whose it is. Whichever tray
// starts first makes it; the installer never makes it, only opens it to set it. POSIX stand-in: a
// regular file of that name in the data folder, watched by each tray.
//
// Any account can make an object of that name before the first tray does, so the signal never means
// more than "quit": nothing is read from it, and the tray only logs when it finds one it cannot vouch for.
class quitSignalWatch {
 public:
  virtual ~quitSignalWatch() = default;
};

// Calls `onQuit` once, on a thread of its own, when the signal is set while the watch runs. A signal
// already set when watching begins is not taken: whoever holds it set could otherwise keep every tray
// from starting; the watch waits for it to be cleared first. nullptr when the signal cannot be watched.
[[nodiscard]] std::unique_ptr<quitSignalWatch> watchMachineQuit(const std::string& name, std::function<void()> onQuit);

// The installer's step, run as SYSTEM: sets the signal, waits at most `wait` for the trays running now
// (processes of this program's file name, this one aside) to end, and clears the signal again. No
// signal (no tray has started since the machine did) is no failure: there is nothing to quit.
Status quitEveryTray(const std::string& name, std::chrono::milliseconds wait);

// What is known of the signal a tray found: its owner and access list as string SIDs and access masks.
struct accessGrant {
  std::string Sid;
  std::uint32_t Mask = 0;
  bool Allow = true;  // false: an entry that denies
};
struct quitSignalFacts {
  bool Readable = false;  // owner and access list could be read
  std::string OwnerSid;
  bool HasAccessList = false;  // no access list lets everyone do everything
  std::vector<accessGrant> Grants;
};

enum class quitSignalStanding {
  asMade,   // only SYSTEM and Administrators can set it or change who may
  foreign,  // someone else can: it is still only ever taken as a request to quit
};

// The signal is as the tray makes it when no entry lets anyone but SYSTEM (S-1-5-18) and Administrators
// (S-1-5-32-544) do more than wait on it and read its security (SYNCHRONIZE, READ_CONTROL), and its owner
// is one of those two or is held to the same by an OWNER RIGHTS entry (S-1-3-4): an owner otherwise may
// always rewrite the access list.
quitSignalStanding judgeQuitSignal(const quitSignalFacts& facts);

}  // namespace kelvo
