// Facts about the computer and the process: environment, host name, folders.
#pragma once

#include <optional>
#include <string>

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

// The platform default used when ProgramData is empty ("C:\ProgramData" on Windows).
std::string defaultProgramData();

// Joins two path elements with the platform's separator.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace kelvo
