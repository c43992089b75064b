// The installer's one-shot step, run as SYSTEM: the shared data folder and a complete agent.conf.
#pragma once

#include <string>

#include "foundation/error.h"

namespace kelvo {

// Makes the data folder `dataRoot` with "logs" (and logs/tray.log) and "recovery-cache" ready for
// the machine and gives each its access rules (folder_access.h); then loads agent.conf from
// `configPath` (or starts a fresh record), fills a blank API address and the identity, and saves it.
// Run once with an administrator's rights, so that the tray, which may not change agent.conf, finds
// its identity there instead of making a new one at every start. It writes nowhere a user may write:
// its own lines go to setup.log in `dataRoot`, or to standard error when that cannot be written.
// The settings an IT department gave the installer (install_settings.h), taken from `settingsPlace`
// once the data folder is ready, replace agent.conf's; a place refused or a value that fails its check
// fails the step before agent.conf is touched, and the installer rolls back.
Status machineSetup(const std::string& dataRoot, const std::string& configPath, const std::string& settingsPlace);
// With the installer's own place, installSettingsPlace(dataRoot).
Status machineSetup(const std::string& dataRoot, const std::string& configPath);

}  // namespace kelvo
