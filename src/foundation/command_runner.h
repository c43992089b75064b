// Launching programs (Windows tools from the system folder): start, run, run-and-capture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace kelvo {

// The window of a program that makes one (explorer, a browser). A console program never gets a
// console window, whichever is chosen: the tray has none for it to share, and a new one would pop up.
enum class window { shown, hidden };

// Start and return at once; success means the launch worked.
Status startCommand(const std::string& program, const std::vector<std::string>& args, window w);

// Run and wait; success means exit status 0, else "exit status N" or the launch failure's text.
Status runCommand(const std::string& program, const std::vector<std::string>& args, window w);

struct capturedRun {
  // Standard output and standard error together, in order, as UTF-8: on Windows console programs
  // write in the console's OEM code page, converted here. On POSIX the run ends with the program: what a
  // program it left running writes after that is not kept.
  std::string output;
  Status status;
};
capturedRun runAndCapture(const std::string& program, const std::vector<std::string>& args, window w);

// Runs the command interpreter with "/d /c" and `line` (/d: without the AutoRun command a user may
// have registered), and waits; success means exit status 0, which for a pipeline is its last command's. cmd.exe reads
// `line` by rules of its own (double quotes group words; & | < > ^ act outside them; backslashes escape nothing), so it
// goes into the command line exactly as given: enclose every path in double quotes. On POSIX the stand-in "cmd.exe"
// gets "/d", "/c" and the line's words, split at blanks outside double quotes, the quotes removed.
Status runCommandInterpreter(const std::string& line, window w);

// A Windows tool as an elevated process must run it: the full path below the system folder
// (GetSystemDirectoryW), never looked up on PATH, where the user could put a program of the same name.
// `relative` is the path inside the system folder ("WindowsPowerShell\v1.0\powershell.exe"). POSIX has
// no such folder: the last element of `relative`, without ".exe", looked up on PATH as ever.
std::string systemProgram(const std::string& relative);

// Where Windows keeps its tools: the system folder (GetSystemDirectoryW) and the shared Windows folder
// (GetSystemWindowsDirectoryW, not the per-user one a Terminal Services session may have).
struct toolFolders {
  std::string system;
  std::string windows;
};

// The full path a program named without a folder ("sc.exe", "powershell") is started from on Windows,
// in every build and whatever PATH says: explorer from the Windows folder, PowerShell from its folder
// below the system folder, every other one from the system folder, ".exe" added when the name has no
// extension. A name with a folder in it is taken as given.
std::string toolPath(const std::string& program, const toolFolders& folders);

// Where this process starts `program` from: on Windows toolPath with the system's folders (or the test
// folder below); on POSIX the name as given, looked up on PATH at the launch. For a program another
// program starts on the tray's behalf (the clipboard tool cmd.exe runs).
std::string programLocation(const std::string& program);

// For test programs only, never from anything the product reads: every program named without a folder
// is taken from `folder` (its file name as toolPath gives it on Windows; the name as given on POSIX,
// where PATH is searched otherwise). Empty ends it.
void setToolFolderForTesting(const std::string& folder);
std::string toolFolderForTesting();

// The Windows command line for program + args: joined by blanks, each argument quoted as needed.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

// "exit status N": decimal below 65536, "0x" and lower-case hexadecimal from there up.
std::string exitStatusText(std::uint32_t code);

}  // namespace kelvo
