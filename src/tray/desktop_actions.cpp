// Copy Device ID (command interpreter first, PowerShell second) and Open data folder.
#include "tray/desktop_actions.h"

#include "foundation/agent_config.h"
#include "foundation/command_runner.h"
#include "foundation/host.h"
#include "foundation/text.h"

namespace kelvo {

namespace {

// PowerShell takes the typographic single quotes U+2018..U+201B as quote marks too; each one is
// doubled like the plain quote so that no id can end the literal early.
bool isPowerShellQuote(std::string_view text, size_t at, size_t& length) {
  if (text[at] == '\'') {
    length = 1;
    return true;
  }
  if (at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xE2 &&
      static_cast<unsigned char>(text[at + 1]) == 0x80) {
    unsigned char last = static_cast<unsigned char>(text[at + 2]);
    if (last >= 0x98 && last <= 0x9B) {
      length = 3;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string setClipboardCommand(std::string_view text) {
  std::string quoted = "'";
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    if (isPowerShellQuote(text, i, length)) {
      quoted.append(text.substr(i, length));
      quoted.append(text.substr(i, length));
    } else {
      quoted.push_back(text[i]);
    }
    i += length;
  }
  quoted += "'";
  return "Set-Clipboard -Value " + quoted;
}

void copyDeviceID(trayApp& app) {
  agentConfig record;
  {
    configLock lock;
    record = prepareConfig(lock, app.configPath, kCompleteIdentityAndSave).value_or(agentConfig{});
  }
  if (isBlank(record.DeviceID)) {
    app.setErr("device_id is empty");
    return;
  }

  // The id exactly as stored, without a line end, so that the clipboard gets nothing more. Without
  // the file the first way cannot work, yet would still succeed: a pipeline's status is its last
  // command's, so `type` failing leaves clip to empty the clipboard and exit 0.
  auto file = writeUserFile("kelvo-device-id.txt", record.DeviceID);
  // Quoted whatever the name holds: outside quotes cmd.exe acts on & ^ ( ) and splits at blanks. clip
  // by its full path: cmd.exe would look it up on PATH, where a user may put a program of that name.
  if (file &&
      runCommandInterpreter("type \"" + *file + "\" | \"" + programLocation("clip.exe") + "\"", window::hidden)) {
    app.setInfo("device_id copied to clipboard");
    return;
  }
  if (runCommand("powershell.exe", {"-NoProfile", "-Command", setClipboardCommand(record.DeviceID)}, window::hidden)) {
    app.setInfo("device_id copied to clipboard");
    return;
  }
  app.setErr("failed to copy to clipboard");
}

void openDataFolder() { (void)startCommand("explorer.exe", {dataDirectory()}, window::shown); }

}  // namespace kelvo
