// The backup agent service: start, stop and query it through the service controller "sc.exe".
#pragma once

#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kelvo {

inline constexpr const char* kServiceName = "kelvo-backup-agent";

// Runs "sc.exe <verb> kelvo-backup-agent" ("start" or "stop") and waits for it. Fails with
// "service <verb> failed: <why> (<what sc.exe wrote, trimmed>)", the text the status slot shows.
Status controlService(std::string_view verb);

// The status slot's text once controlService(verb) has succeeded: "service <verb> ok".
std::string serviceDoneText(std::string_view verb);

// "service: running", "service: stopped", "service: unknown" or "service: not installed".
std::string serviceStatus();

}  // namespace kelvo
