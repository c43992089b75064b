// The restarted tray's arguments: the option "config" with the path it was started with.
#include "lifecycle/restart_registration.h"

#include <string_view>

#include "foundation/command_runner.h"

namespace kelvo {

std::string restartArguments(const std::string& configPath) {
  // windowsCommandLine quotes arguments for CommandLineToArgvW; the program name in front of them
  // is Windows' to add, so a placeholder is cut off again.
  constexpr std::string_view kProgram = "kelvo-tray";
  std::string line = windowsCommandLine(std::string(kProgram), {"-config", configPath});
  return line.substr(kProgram.size() + 1);
}

}  // namespace kelvo
