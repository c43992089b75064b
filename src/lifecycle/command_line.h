// The program's command line: the option "config" (and the installer's switches "machine-setup", "quit-all",
// "start-in-sessions").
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
  // The installer's steps around replacing the files, as SYSTEM: every tray in every session quits
  // before, and the tray is started again in every signed-in user's session after. Not in the summary.
  bool quitAll = false;
  bool startInSessions = false;
  // Set when the program must end at once: 0 after help, 2 after a usage error.
  std::optional<int> exitCode;
};

// Parses the arguments after the program name. The rules:
// - an option is "-name" or "--name"; its value follows "=" ("-config=C:\a.conf") or is the next
//   argument, whatever that looks like ("-config -x" names the file "-x");
// - "machine-setup", "quit-all" and "start-in-sessions" are switches: alone it is on; a value only ever joined by "=",
// one of
//   1 t T TRUE true True (on) or 0 f F FALSE false False (off);
// - "-h" or "-help" prints the option summary and ends with 0;
// - "--", a lone "-" or any argument not starting with "-" ends the options, the rest is ignored;
// - an unknown option, "---x", "-=x", or "-config" with nothing after it is a usage error: the
//   error line and the option summary go to `err`, and the program ends with 2.
commandLine parseCommandLine(std::string_view programName, const std::vector<std::string>& args,
                             const std::string& defaultConfig, std::ostream& err);

// The arguments of this process, program name first, as UTF-8.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace kelvo
