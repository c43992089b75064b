// Registration with the Restart Manager, so that an installer which closes the tray starts it again.
#pragma once

#include <string>

#include "foundation/error.h"

namespace kelvo {

// The arguments the tray is started again with: its agent.conf, quoted the way Windows' command
// line parser (CommandLineToArgvW) reads it back. The program name is not part of them.
std::string restartArguments(const std::string& configPath);

// Asks Windows to start this program again with restartArguments when an installer closes it to
// replace its files. Nothing to do where there is no Restart Manager.
Status registerForRestart(const std::string& configPath);

}  // namespace kelvo
