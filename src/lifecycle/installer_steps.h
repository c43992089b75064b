// The installer's runs of the program (set up the machine, every tray quits, the trays start again): each does its one
// step and ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lifecycle/command_line.h"

namespace kelvo {

// Runs the installer's step the options name, returning the program's exit code; nullopt when they name none
// (a tray start). `args` are the arguments after the program name, as parsed into `options`.
std::optional<int> runInstallerStep(const std::string& programName, const std::vector<std::string>& args,
                                    const commandLine& options);

}  // namespace kelvo
