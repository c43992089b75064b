// The enrollment request: the sign-in form posted to the account API and the reply it gives.
#pragma once

#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kelvo {

// A text the reply reader fills from a JSON string or a JSON number (the number's text exactly as
// written: 4.2e1 stays 4.2e1); null leaves it empty; any other kind fails the whole reply.
struct jsonString {
  std::string text;
  bool operator==(const jsonString&) const = default;
};

struct enrollResp {
  std::string Status;      // status
  std::string Message;     // message
  jsonString AgentID;      // agent_id
  jsonString ClientID;     // client_id
  std::string AgentToken;  // agent_token
  std::string APIBaseURL;  // api_base_url
  bool operator==(const enrollResp&) const = default;
};

// Reads a reply body into the record: member names matched exactly, else without regard to letter
// case; absent and null members leave their field empty; other members are ignored. The error
// text is the reader's own.
Result<enrollResp> parseEnrollResp(std::string_view body);

// POSTs the form to <API base URL without trailing "/">/agent_login.php and interprets the reply.
Result<enrollResp> enrollWithCredentials(const std::string& apiBaseURL, const std::string& email,
                                         const std::string& password, const std::string& hostname,
                                         const std::string& deviceID, const std::string& installID,
                                         const std::string& deviceName);

}  // namespace kelvo
