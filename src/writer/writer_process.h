// The privileged step of a recovery job in a process of its own (the same executable, elevated through
// UAC when the tray is not): its command line, its settings, and the process from start to exit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/native_handle.h"
#include "writer/disk_preparation.h"
#include "writer/disk_vocabulary.h"
#include "writer/writer_protocol.h"

namespace kelvo {

// Holds off the end of the user's session for as long as it lives, so that a logoff or restart does not
// cut a write short, even once the tray has gone. Windows: a hidden top-level window of the writer's own,
// on a thread of its own, that answers the session's end "not now" and carries `reason`
// (ShutdownBlockReasonCreate), which Windows shows meanwhile; a process without a window is simply ended.
// POSIX: nothing.
class sessionEndBlock {
 public:
  explicit sessionEndBlock(const std::string& reason);
  ~sessionEndBlock();
  sessionEndBlock(const sessionEndBlock&) = delete;
  sessionEndBlock& operator=(const sessionEndBlock&) = delete;
  // The window (a Windows HWND); nullptr where there is none.
  nativeWindow window() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// What Windows shows while a write holds off the end of the session.
inline constexpr const char* kWritingReason = "A recovery disk is being written.";

// What the writer process runs with: the disks it may touch, and the folder its image must lie in
// (directly, or in one of its subfolders: the per-user download folders).
struct writerSettings : diskAccess {
  std::string cacheDir;
};

// The product's: its disks and volumes, PowerShell from the system folder, the recovery cache folder of
// the machine's data folder (never found through the environment, which the user sets).
writerSettings writerProcessSettings();

// The writer process from start to exit (its exit status): connects to the tray (the process named on
// its command line, and no other), checks what it was given (the image a file in the recovery cache
// folder, the disk still a listed USB disk that opens), says it is ready, waits for the image, its
// digest and, when the tray knows it, the size it unpacks to, checks the opened image (checkImage) and its digest,
// writes it, reports progress and the outcome. Once writing it finishes even when the tray goes away: a half-written
// stick is worse than a finished one.
int runDiskWriter(const std::vector<std::string>& args, const writerSettings& settings);

}  // namespace kelvo
