// Copy Device ID (command interpreter, then PowerShell) and Open data folder, with stand-in tools.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/agent_config.h"
#include "foundation/host.h"
#include "test_support.h"
#include "tray/desktop_actions.h"
#include "tray_fakes.h"

namespace kelvo {
namespace {

using testing::fakeTools;
using testing::readFile;
using testing::scopedEnv;
using testing::tempDir;
using testing::writeFile;
using calls = std::vector<std::vector<std::string>>;

class copyDeviceIDTest : public ::testing::Test {
 protected:
  copyDeviceIDTest() {
    tools.install("cmd.exe");
    tools.install("powershell.exe");
  }
  std::string idFile() const { return joinPath(tempDirectory(), "kelvo-device-id.txt"); }
  void writeConfig(const std::string& deviceID) {
    agentConfig record;
    record.DeviceID = deviceID;
    record.InstallID = "6f1c2f52-4a43-4d8e-9a7e-0d6c1d2b7a10";
    record.DeviceName = "pc";
    ASSERT_TRUE(saveConfig(configPath, record));
  }

  tempDir data;
  tempDir temp;
  scopedEnv programData{"ProgramData", data.path()};
  // The user's temporary folder, on both systems.
  scopedEnv tmpdir{"TMPDIR", temp.path()};
  scopedEnv tmp{"TMP", temp.path()};
  scopedEnv tempVar{"TEMP", temp.path()};
  std::string configPath = data.file("agent.conf");
  trayApp app{configPath};
  fakeTools tools;
};

TEST_F(copyDeviceIDTest, commandInterpreterWayFirst) {
  writeConfig("0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
  tools.script("cmd.exe", "exit 0\n");
  copyDeviceID(app);
  EXPECT_EQ(app.lastErrInfo(), "device_id copied to clipboard");
  EXPECT_EQ(tools.calls("cmd.exe"), (calls{{"/c", "type", idFile(), "|", "clip"}}));
  EXPECT_TRUE(tools.calls("powershell.exe").empty());
  // Exactly the id: no line end that would land on the clipboard too.
  EXPECT_EQ(readFile(idFile()), "0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
}

TEST_F(copyDeviceIDTest, powerShellWayWhenTheFirstFails) {
  writeConfig("it's");
  tools.script("cmd.exe", "exit 1\n");
  tools.script("powershell.exe", "exit 0\n");
  copyDeviceID(app);
  EXPECT_EQ(app.lastErrInfo(), "device_id copied to clipboard");
  EXPECT_EQ(tools.calls("powershell.exe"), (calls{{"-NoProfile", "-Command", "Set-Clipboard -Value 'it''s'"}}));
  EXPECT_EQ(readFile(idFile()), "it's");
}

TEST_F(copyDeviceIDTest, bothWaysFailing) {
  writeConfig("0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
  tools.script("cmd.exe", "err The system cannot find the file specified.\nexit 1\n");
  tools.script("powershell.exe", "exit 1\n");
  app.setInfo("earlier success");
  copyDeviceID(app);
  EXPECT_EQ(app.lastErrInfo(), "failed to copy to clipboard");
  EXPECT_EQ(tools.calls("cmd.exe").size(), 1u);
  EXPECT_EQ(tools.calls("powershell.exe").size(), 1u);
}

TEST_F(copyDeviceIDTest, noConfigurationMakesANewIdentityFirst) {
  tools.script("cmd.exe", "exit 0\n");
  copyDeviceID(app);
  EXPECT_EQ(app.lastErrInfo(), "device_id copied to clipboard");
  auto saved = loadConfig(configPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->DeviceID.size(), 36u);
  EXPECT_FALSE(isBlank(saved->InstallID));
  EXPECT_EQ(saved->APIBaseURL, "");  // this action applies no default address
  EXPECT_EQ(readFile(idFile()), saved->DeviceID);
}

TEST_F(copyDeviceIDTest, theIdIsCopiedAsStored) {
  writeConfig("  spaced-id  ");
  tools.script("cmd.exe", "exit 0\n");
  copyDeviceID(app);
  EXPECT_EQ(readFile(idFile()), "  spaced-id  ");
}

TEST(setClipboardCommand, everyPowerShellQuoteIsDoubled) {
  EXPECT_EQ(setClipboardCommand("abc"), "Set-Clipboard -Value 'abc'");
  EXPECT_EQ(setClipboardCommand("a'b''c"), "Set-Clipboard -Value 'a''b''''c'");
  // PowerShell ends a single-quoted string at the typographic quotes too.
  EXPECT_EQ(setClipboardCommand("x\u2019; calc; \u2018y"), "Set-Clipboard -Value 'x\u2019\u2019; calc; \u2018\u2018y'");
  EXPECT_EQ(setClipboardCommand("\u201a\u201b"), "Set-Clipboard -Value '\u201a\u201a\u201b\u201b'");
  // Other characters of the same block pass unchanged.
  EXPECT_EQ(setClipboardCommand("\u2014\u201c"), "Set-Clipboard -Value '\u2014\u201c'");
  EXPECT_EQ(setClipboardCommand(""), "Set-Clipboard -Value ''");
}

TEST(openDataFolder, startsExplorerOnTheDataDirectory) {
  tempDir data;
  scopedEnv programData("ProgramData", data.path());
  fakeTools tools;
  tools.install("explorer.exe");
  openDataFolder();
  // The launch does not wait; the stand-in records its call shortly after.
  testing::eventually([&] { return !tools.calls("explorer.exe").empty(); });
  EXPECT_EQ(tools.calls("explorer.exe"), (calls{{dataDirectory()}}));
  EXPECT_FALSE(std::filesystem::exists(dataDirectory()));  // not created first
}

}  // namespace
}  // namespace kelvo
