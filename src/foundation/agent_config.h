// agent.conf: the agent's configuration record, its YAML file, the device identity.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kelvo {

struct agentConfig {
  std::string APIBaseURL;
  std::string DeviceID;
  std::string InstallID;
  std::string DeviceName;
  std::string ClientID;
  std::string AgentID;
  std::string AgentToken;
  std::string EnrollmentToken;
  std::string EnrollEmail;
  std::string EnrollPassword;
  bool operator==(const agentConfig&) const = default;
};

// The provider's accounts host: the default API address and the fallback jobs page use it.
extern const char* const kAccountsHost;
// "https://" + kAccountsHost + "/modules/addons/cloudstorage/api".
std::string defaultAPIBaseURL();

std::string defaultConfigPath();

// Reads and parses the file; a missing file is an error. Unknown keys are dropped.
Result<agentConfig> loadConfig(const std::string& path);
// YAML text of the record, in key order, empty fields left out except api_base_url.
Result<std::string> serializeConfig(const agentConfig& record);
Result<agentConfig> parseConfig(std::string_view text);
// Writes the file safely: temporary file in the same folder, then replace; in-place write if refused.
Status saveConfig(const std::string& path, const agentConfig& record);

// Fills a blank DeviceID, InstallID (new UUIDs) and DeviceName (host name).
void ensureIdentity(agentConfig& record);
Result<std::string> newUUIDv4();

// Empty after trimming white space (Unicode) at both ends.
bool isBlank(std::string_view text);
// White space (Unicode) trimmed at both ends.
std::string trimSpace(std::string_view text);
// AgentID and AgentToken both non-blank.
bool isEnrolled(const agentConfig& record);

// The process-wide lock every load-change-save of agent.conf holds from load to save.
class configLock {
 public:
  configLock();
 private:
  std::unique_lock<std::mutex> lock_;
};

// Who prepares the configuration; each has its own row of rules.
enum class configCaller {
  startup,        // fresh record on load failure; default URL; identity; save (failure ignored)
  statusRefresh,  // no record on load failure; identity + save only when DeviceID/InstallID blank
  copyDeviceID,   // fresh record; no default URL; identity; save (failure ignored)
  enrollPage,     // as startup
  enrollPost,     // fresh record; default URL; identity; not saved (the caller saves after enrolling)
};

// Loads and completes the record as `caller`'s row says, while the caller holds `lock`.
// nullopt only for statusRefresh when the file cannot be loaded.
std::optional<agentConfig> prepareConfig(const configLock& lock, const std::string& path, configCaller caller);

}  // namespace kelvo
