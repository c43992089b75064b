// Test helpers: the installer's settings left where the setup step looks, as the package leaves them.
#pragma once

#include <string>

namespace kelvo::testing {

// A place for the settings of one test: Windows, a key below HKLM named after `tag` and this process;
// POSIX, a file in `folder`.
std::string testSettingsPlace(const std::string& folder, const std::string& tag);

// The values at `place` readable and writable by SYSTEM and Administrators (POSIX: its owner) alone;
// an empty value is not written.
void plantInstallSettings(const std::string& place, const std::string& url, const std::string& token);

// Anything left at `place`.
bool settingsPlaceExists(const std::string& place);

// Removes whatever is at `place`.
void clearSettingsPlace(const std::string& place);

}  // namespace kelvo::testing
