// Saving agent.conf with an administrator's approval: the one-shot elevated saver and the tray's side that starts it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/self_launch.h"
#include "tray_app.h"

namespace kelvo {

// The first argument that makes the program the config saver. Not in the option summary: only the
// tray starts it.
inline constexpr const char* kSaveConfigOption = "--save-config";

// The saver's arguments after the program name: kSaveConfigOption, then "--pipe" and the connection's name.
std::vector<std::string> configSaverArguments(const std::string& pipe);
// Reads them back to the connection's name; anything missing, repeated, unknown or empty is refused.
Result<std::string> parseConfigSaverArguments(const std::vector<std::string>& args);

// The one file the saver writes.
struct configSaverSettings {
  std::string configPath;
};
// The product's: agent.conf in the machine's data folder as an elevated process finds it
// (machineDataDirectory()), never a path the unelevated side names.
configSaverSettings configSaverProcessSettings();

// The saver process from start to exit (its exit status): connects to the tray that started it (and to
// no other process), reads one record, refuses it unless it is well formed, merges it into agent.conf
// under the configuration lock, saves, and answers with the outcome.
int runConfigSaver(const std::vector<std::string>& args, const configSaverSettings& settings);

// How the tray starts the saver. Members left empty take the product's own.
struct configSaverLaunch {
  std::string program;                                               // empty: this executable
  programLauncher launch;                                            // empty: launchProgram
  std::chrono::milliseconds connectWait = std::chrono::seconds(60);  // for the saver to connect
};

// Starts the saver through the UAC prompt, hands it `record` (the encoded save request) and waits for
// its outcome: saved, declined at the prompt, or failed with the reason.
elevatedSave saveConfigWithApproval(const std::string& record, const configSaverLaunch& launch = {});

}  // namespace kelvo
