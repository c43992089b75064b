// What an IT department gives the installer (API address, enrollment token), taken by the setup step.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/agent_config.h"
#include "foundation/error.h"

namespace kelvo {

// Each value is absent when the installer was not given it; an upgrade without them keeps agent.conf's.
struct installSettings {
  std::optional<std::string> APIBaseURL;
  std::optional<std::string> EnrollmentToken;
  bool operator==(const installSettings&) const = default;
};

// What the setup step found where the installer leaves the settings, read without following a link.
struct settingsPlaceFacts {
  bool exists = false;
  bool isLink = false;
  // Owned by Administrators or SYSTEM (POSIX: root) or the account running the step.
  bool ownedByAdministrators = false;
  // Anyone else may change its values, add to it, delete it or change its rules.
  bool othersMayChange = false;
  // Anyone else may read its values (the token).
  bool othersMayRead = false;
};

enum class settingsPlaceUse {
  nothingGiven,  // no settings: agent.conf keeps what it holds
  take,          // read, then removed
  refuse,        // not what the installer made: the step fails and nothing of it is used
};

settingsPlaceUse decideSettingsPlaceUse(const settingsPlaceFacts& facts);

// An API address as the build accepts one: "http://" or "https://", a host with an optional port
// (letters, digits, '.', '-', ':'), then an optional path of plain address characters.
Status checkAPIBaseURL(std::string_view url);

// The settings as they may go into agent.conf: a blank value counts as not given (what a repair, run
// without the properties, leaves); the address must pass checkAPIBaseURL; the token must be visible
// ASCII without blanks, at most 4096 bytes. The token never appears in an error.
Result<installSettings> checkInstallSettings(const installSettings& given);

// Each given value replaces the record's.
void applyInstallSettings(agentConfig& record, const installSettings& settings);

// Where the installer leaves the settings for the data folder `dataRoot`. Windows: a key below
// HKEY_LOCAL_MACHINE (64-bit view) with the string values "api_base_url" and "enrollment_token",
// written by the package with permissions for SYSTEM and Administrators alone. POSIX: a file there
// with the same keys as agent.conf.
std::string installSettingsPlace(const std::string& dataRoot);

// Reads the settings at `place` as decideSettingsPlaceUse says and removes them once read, whether
// or not they pass the checks (none when nothing is there). A place refused is an error and left alone.
Result<installSettings> takeInstallSettings(const std::string& place);

}  // namespace kelvo
