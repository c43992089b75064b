// Launching programs found on the executable search path: start, run, run-and-capture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace kelvo {

enum class window { shown, hidden };

// Start and return at once; success means the launch worked.
Status startCommand(const std::string& program, const std::vector<std::string>& args, window w);

// Run and wait; success means exit status 0, else "exit status N" or the launch failure's text.
Status runCommand(const std::string& program, const std::vector<std::string>& args, window w);

struct capturedRun {
  std::string output;  // standard output and standard error together, in order
  Status status;
};
capturedRun runAndCapture(const std::string& program, const std::vector<std::string>& args, window w);

// The Windows command line for program + args: joined by blanks, each argument quoted as needed.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

// "exit status N": decimal below 65536, "0x" and lower-case hexadecimal from there up.
std::string exitStatusText(std::uint32_t code);

}  // namespace kelvo
