// Menu actions that hand something to the desktop: the device id to the clipboard, the data folder to Explorer.
#pragma once

#include <string>
#include <string_view>

#include "tray_app.h"

namespace kelvo {

// Copies DeviceID (made first when missing) to the clipboard; the outcome goes to the status slot.
void copyDeviceID(trayApp& app);

// Opens the data directory in Explorer without waiting; nothing is reported.
void openDataFolder();

// The PowerShell command that puts `text` on the clipboard as a single-quoted literal.
std::string setClipboardCommand(std::string_view text);

}  // namespace kelvo
