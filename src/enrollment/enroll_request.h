// The enrollment request: the sign-in form posted to the account API and the reply it gives.
#pragma once

#include <string>
#include <string_view>

#include "foundation/agent_config.h"
#include "foundation/error.h"

namespace kelvo {

// A text the reply reader fills from a JSON string or a JSON number (the number's text exactly as
// written: 4.2e1 stays 4.2e1); null leaves it empty; any other kind fails the whole reply.
struct jsonString {
  std::string text;
  bool operator==(const jsonString&) const = default;
};

struct enrollReply {
  std::string Status;      // status
  std::string Message;     // message
  jsonString AgentID;      // agent_id
  jsonString ClientID;     // client_id
  std::string AgentToken;  // agent_token
  std::string APIBaseURL;  // api_base_url
  bool operator==(const enrollReply&) const = default;
};

// Reads a reply body into the record: member names matched exactly, else without regard to letter
// case; absent and null members leave their field empty; other members are ignored. The error
// text is the reader's own.
Result<enrollReply> parseEnrollReply(std::string_view body);

// The record to save once enrollment has succeeded: `current` (agent.conf as it is now) keeps its own
// fields; the identity and address the request went out with (`sent`) fill those it has blank; the
// reply's non-blank API address (trimmed), its client id, agent id and token replace the record's;
// the pending token-enrollment fields are cleared.
agentConfig mergeEnrollment(agentConfig current, const agentConfig& sent, const enrollReply& reply);

// POSTs the form to <API base URL without trailing "/">/agent_login.php and interprets the reply.
Result<enrollReply> enrollWithCredentials(const std::string& apiBaseURL, const std::string& email,
                                          const std::string& password, const std::string& hostname,
                                          const std::string& deviceID, const std::string& installID,
                                          const std::string& deviceName);

}  // namespace kelvo
