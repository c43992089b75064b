// The installer's one-shot step, run elevated: the shared data folder and a complete agent.conf.
#pragma once

#include <string>

#include "foundation/error.h"

namespace kelvo {

// Creates the data folder with "logs" and "recovery-cache" and gives each its access rules; then
// loads agent.conf from `configPath` (or starts a fresh record), fills a blank API address and the
// identity, and saves it. Run once with an administrator's rights, so that the tray, which may not
// change agent.conf, finds its identity there instead of making a new one at every start.
Status machineSetup(const std::string& configPath);

}  // namespace kelvo
