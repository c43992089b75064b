// Program arguments on POSIX: argv as given (already bytes of the user's locale, normally UTF-8).
#include "lifecycle/command_line.h"

namespace kelvo {

std::vector<std::string> programArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace kelvo
