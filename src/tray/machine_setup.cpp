// The installer's one-shot step: data folder, its access rules, agent.conf completed and saved.
#include "tray/machine_setup.h"

#include <filesystem>
#include <system_error>

#include "foundation/agent_config.h"
#include "foundation/host.h"
#include "foundation/text.h"
#include "foundation/tray_log.h"
#include "tray/folder_access.h"

namespace kelvo {

namespace {

Status prepareFolders() {
  const std::string data = dataDirectory();
  struct folder {
    std::string path;
    folderAccess access;
  };
  // The data folder first: its rules flow into everything inside that has none of its own.
  const folder folders[] = {
      {data, folderAccess::usersRead},
      {joinPath(data, "logs"), folderAccess::usersChange},
      {joinPath(data, "recovery-cache"), folderAccess::usersChange},
  };
  for (const folder& f : folders) {
    std::error_code ec;
    std::filesystem::create_directories(fsPath(f.path), ec);
    if (ec) return fail("create " + f.path + ": " + ec.message());
    if (Status set = setFolderAccess(f.path, f.access); !set) return set;
  }
  return {};
}

}  // namespace

Status machineSetup(const std::string& configPath) {
  if (Status folders = prepareFolders(); !folders) {
    logDebug("machineSetup: %v", folders.error());
    return folders;
  }

  agentConfig record;
  {
    configLock lock;
    // As at the tray's start: a file that cannot be read or parsed gives way to a fresh record.
    record = loadConfig(configPath).value_or(agentConfig{});
    if (isBlank(record.APIBaseURL)) record.APIBaseURL = defaultAPIBaseURL();
    ensureIdentity(record);
    if (isBlank(record.DeviceID) || isBlank(record.InstallID)) {
      logDebug("machineSetup: no identity could be made");
      return fail("machine setup: no identity could be made");
    }
    // Unlike at the tray's start, a failed save is the failure of this whole step.
    if (Status saved = saveConfig(configPath, record); !saved) {
      Error e = Error::wrap("save " + configPath + ": ", saved.error());
      logDebug("machineSetup: %v", e);
      return fail(e);
    }
  }
  logDebug("machineSetup: data folder and %s ready, DeviceID=%q", configPath, record.DeviceID);
  return {};
}

}  // namespace kelvo
