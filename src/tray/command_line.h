// The program's command line: the one option "config", read the way Go's flag package reads it.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct commandLine {
  std::string configPath;
  // The installer's one-shot run, elevated: prepare the data folder and agent.conf, then end.
  // Not in the option summary: it is for the installer, not for people.
  bool machineSetup = false;
  // Set when the program must end at once: 0 after help, 2 after a usage error.
  std::optional<int> exitCode;
};

// Parses the arguments after the program name. Errors and the option summary go to `err`.
commandLine parseCommandLine(std::string_view programName, const std::vector<std::string>& args,
                             const std::string& defaultConfig, std::ostream& err);

// The arguments of this process, program name first, as UTF-8.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace kelvo
