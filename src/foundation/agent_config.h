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

// AgentID and AgentToken both non-blank.
bool isEnrolled(const agentConfig& record);

// The process-wide lock every load-change-save of agent.conf holds from load to save.
class configLock {
 public:
  configLock();

 private:
  std::unique_lock<std::mutex> lock_;
};

// When prepareConfig completes the identity (ensureIdentity).
enum class identityRule {
  fillBlanks,                 // every time: any blank DeviceID, InstallID or DeviceName is filled
  fillOnlyWhenAnIDIsMissing,  // only when DeviceID or InstallID is blank
};

// When prepareConfig saves the record it prepared (a failed save is ignored).
enum class saveRule {
  always,
  whenIdentityFilled,  // only when the identity rule had it filled
  never,               // the caller saves, if at all
};

// How prepareConfig loads and completes the record.
struct preparePolicy {
  // A file that cannot be read or parsed gives a fresh record (which the next save writes over it);
  // otherwise prepareConfig gives nullopt and writes nothing.
  bool freshOnLoadFailure;
  // The last record read is reused while the file's size and modification time stay the same.
  bool rereadOnlyChangedFile;
  // A blank APIBaseURL becomes defaultAPIBaseURL().
  bool fillDefaultAPI;
  identityRule identity;
  saveRule save;
};

// A complete record, saved: the tray's start and the sign-in page.
inline constexpr preparePolicy kCompleteAndSave{true, false, true, identityRule::fillBlanks, saveRule::always};
// The identity completed and saved, the API address left as the file has it: copying the device id.
inline constexpr preparePolicy kCompleteIdentityAndSave{true, false, false, identityRule::fillBlanks, saveRule::always};
// A complete record for a request, not saved: the caller saves once the request has succeeded.
inline constexpr preparePolicy kCompleteWithoutSaving{true, false, true, identityRule::fillBlanks, saveRule::never};
// The record as it is, read again only when the file changed; written only to add a missing id, never
// over a file that cannot be read: the periodic status refresh.
inline constexpr preparePolicy kReadAddingMissingIDs{false, true, false, identityRule::fillOnlyWhenAnIDIsMissing,
                                                     saveRule::whenIdentityFilled};

// Loads and completes the record as `policy` says, while the caller holds `lock`. nullopt only when
// the file cannot be loaded and the policy wants no fresh record.
std::optional<agentConfig> prepareConfig(const configLock& lock, const std::string& path, const preparePolicy& policy);

}  // namespace kelvo
