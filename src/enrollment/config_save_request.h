// The record the elevated config saver receives: what enrollment sets in agent.conf, nothing more.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "enrollment/enroll_request.h"
#include "foundation/agent_config.h"
#include "foundation/error.h"

namespace kelvo {

// A record line longer than this is refused unread: a whole record is far shorter.
inline constexpr std::size_t kConfigSaveLineLimit = 16 * 1024;

// The outcome of one enrollment, as the saver merges it into agent.conf: the identity and address the
// request went out with, and what the account API answered. Nothing else of the file can be set.
struct configSaveRequest {
  std::string APIBaseURL;       // api_base_url: the address the sign-in went to
  std::string DeviceID;         // device_id
  std::string InstallID;        // install_id
  std::string DeviceName;       // device_name
  std::string ReplyAPIBaseURL;  // reply_api_base_url: the address the reply named, trimmed; may be empty
  std::string ClientID;         // client_id; may be empty
  std::string AgentID;          // agent_id
  std::string AgentToken;       // agent_token
  bool operator==(const configSaveRequest&) const = default;
};

// The record for an enrollment that went out with `sent` and was answered with `reply`.
configSaveRequest saveRequestFor(const agentConfig& sent, const enrollReply& reply);

// agent.conf as enrollment leaves it (mergeEnrollment): `current` with the record merged in.
agentConfig applySaveRequest(agentConfig current, const configSaveRequest& request);

// Each field's sizes and characters: the addresses web addresses of printable ASCII, the ids and the
// token printable ASCII of the kinds they are made of, the device name printable text of one line.
// The error names the first field refused.
Status validateSaveRequest(const configSaveRequest& request);

// One JSON object on one line, the members named as above.
std::string encodeSaveRequest(const configSaveRequest& request);
// Reads a line back: a JSON object of string members, each named above once at most, nothing else;
// then validateSaveRequest.
Result<configSaveRequest> parseSaveRequest(std::string_view line);

}  // namespace kelvo
