// Facts about the computer and the process: environment, host name, folders.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kelvo {

// Environment variable, empty when unset.
std::string getEnv(const std::string& name);
// Sets (or with an empty value, clears) an environment variable of this process.
void setEnv(const std::string& name, const std::string& value);

// The computer's physical DNS host name; empty when it cannot be had.
std::string hostName();

// The user's temporary folder.
std::string tempDirectory();

// Folder holding the running executable; nullopt when it cannot be found.
std::optional<std::string> executableDirectory();

// ProgramData (or the platform default when that is empty) joined with "KelvoBackup".
std::string dataDirectory();

// The data folder as a process with more rights than the user must find it. Windows: the ProgramData
// known folder from the shell, never the environment, which a user can set for every process they start.
// POSIX: dataDirectory().
std::string machineDataDirectory();
// The platform default used when ProgramData is empty ("C:\ProgramData" on Windows).
std::string defaultProgramData();

// Joins two path elements with the platform's separator.
std::string joinPath(const std::string& a, const std::string& b);

// Appends `data` to the file with a single write, creating it (mode 0644) when missing. The last
// element is never followed: what is opened must be a regular file with one name (POSIX: owned by
// this account or root; Windows: no reparse point), else nothing is written and the error says why.
Status appendToFile(const std::string& path, std::string_view data);

// This process's id, and whether a process with `pid` is running (one this user may not look at
// counts as running).
std::uint32_t processID();
bool processRunning(std::uint32_t pid);

// Text in the system's ANSI code page as UTF-8 (Windows: CP_ACP; elsewhere Latin-1, whose bytes are
// the first 256 code points): what Windows tools write when they are not asked for UTF-8.
std::string ansiToUtf8(std::string_view text);

// Writes `content` to the file `name` (created or truncated) in a folder that only this user can
// write, never through a link, and returns the file's path. Windows: the user's temporary folder.
// POSIX: $XDG_RUNTIME_DIR when it is such a folder, else "kelvo-<uid>" in the temporary folder, made
// with mode 0700 when missing and refused when it is not the user's own; the file gets mode 0600.
Result<std::string> writeUserFile(const std::string& name, std::string_view content);

// A filesystem path from UTF-8 text. Use it for every std::filesystem / fstream path: on Windows a
// plain std::string would be read in the ANSI code page, not UTF-8.
inline std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
// UTF-8 text of a filesystem path.
inline std::string pathText(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Broken-down local time of a moment.
std::tm localTime(std::time_t t);

}  // namespace kelvo
