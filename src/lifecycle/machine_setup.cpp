// The installer's one-shot step: data folder, its access rules, agent.conf completed and saved.
#include "lifecycle/machine_setup.h"

#include <array>

#include "foundation/agent_config.h"
#include "foundation/host.h"
#include "foundation/text.h"
#include "foundation/tray_log.h"
#include "lifecycle/folder_access.h"
#include "lifecycle/install_settings.h"

namespace kelvo {

namespace {

constexpr const char* kLogFolder = "logs";

constexpr std::array<sharedFolder, 2> kSharedFolders{{
    {kLogFolder, folderAccess::usersAddFiles},
    {"recovery-cache", folderAccess::usersAddFolders},
}};

}  // namespace

Status machineSetup(const std::string& dataRoot, const std::string& configPath) {
  return machineSetup(dataRoot, configPath, installSettingsPlace(dataRoot));
}

Status machineSetup(const std::string& dataRoot, const std::string& configPath, const std::string& settingsPlace) {
  // Only administrators write the data folder itself, so the step's own log goes there.
  const std::string setupLog = joinPath(dataRoot, "setup.log");
  auto folders = prepareMachineFolders(dataRoot, kSharedFolders, kLogFolder, "tray.log");
  if (!folders) {
    logLineTo(setupLog, formatText("machineSetup: %v", folders.error()));
    return fail(folders.error());
  }
  // A data folder a user made before the install may hold their agent.conf (another API address the
  // service would trust): none of it is taken over with the folder.
  const bool trusted = *folders != folderStep::takeOver;
  // Taken (and removed) before anything else can fail, so that the token does not stay behind.
  auto given = takeInstallSettings(settingsPlace);
  auto settings = given ? checkInstallSettings(*given) : Result<installSettings>(fail(given.error()));
  if (!settings) {
    logLineTo(setupLog, formatText("machineSetup: %v", settings.error()));
    return fail(settings.error());
  }

  agentConfig record;
  {
    configLock lock;
    // As at the tray's start: a file that cannot be read or parsed gives way to a fresh record.
    if (trusted) record = loadConfig(configPath).value_or(agentConfig{});
    applyInstallSettings(record, *settings);
    if (isBlank(record.APIBaseURL)) record.APIBaseURL = defaultAPIBaseURL();
    ensureIdentity(record);
    if (isBlank(record.DeviceID) || isBlank(record.InstallID)) {
      logLineTo(setupLog, "machineSetup: no identity could be made");
      return fail("machine setup: no identity could be made");
    }
    // Unlike at the tray's start, a failed save is the failure of this whole step.
    if (Status saved = saveConfig(configPath, record); !saved) {
      Error e = Error::wrap("save " + configPath + ": ", saved.error());
      logLineTo(setupLog, formatText("machineSetup: %v", e));
      return fail(e);
    }
  }
  if (settings->APIBaseURL)
    logLineTo(setupLog, formatText("machineSetup: API address %q from the installer", *settings->APIBaseURL));
  if (settings->EnrollmentToken) logLineTo(setupLog, "machineSetup: enrollment token from the installer");
  logLineTo(setupLog, formatText("machineSetup: data folder and %s ready, DeviceID=%q", configPath, record.DeviceID));
  return {};
}

}  // namespace kelvo
