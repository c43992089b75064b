// The backup agent service: start, stop and query it through the service controller "sc.exe".
#pragma once

#include <string_view>

#include "foundation/error.h"
#include "tray_app.h"

namespace kelvo {

inline constexpr const char* kServiceName = "kelvo-backup-agent";

// Runs "sc.exe <verb> kelvo-backup-agent" ("start" or "stop") and records the outcome in the status slot.
Status sc(trayApp& app, std::string_view verb);

// "service: running", "service: stopped", "service: unknown" or "service: not installed".
std::string serviceStatus();

}  // namespace kelvo
