// Copy Device ID (command interpreter, then PowerShell) and Open data folder, with stand-in tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "foundation/agent_config.h"
#include "foundation/command_runner.h"
#include "foundation/host.h"
#include "foundation/text.h"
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
  // The folder of the id file: the user's temporary folder on Windows (the user's own already); on
  // POSIX a folder of the user's only inside it, as no runtime folder is set here.
  static std::string idFolder() {
#ifdef _WIN32
    return tempDirectory();
#else
    return joinPath(tempDirectory(), "kelvo-" + std::to_string(::geteuid()));
#endif
  }
  static std::string idFile() { return joinPath(idFolder(), "kelvo-device-id.txt"); }
  // The user's temporary folder set to `folder`, on both systems.
  void useTempFolder(const std::string& folder) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) setEnv(name, folder);
  }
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
  scopedEnv runtimeDir{"XDG_RUNTIME_DIR", ""};
  std::string configPath = data.file("agent.conf");
  trayApp app{configPath};
  fakeTools tools;
};

TEST_F(copyDeviceIDTest, commandInterpreterWayFirst) {
  writeConfig("0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
  tools.script("cmd.exe", "exit 0\n");
  copyDeviceID(app);
  EXPECT_EQ(app.lastErrInfo(), "device_id copied to clipboard");
  // clip by the path it is started from, never left to cmd.exe's search of PATH.
  EXPECT_EQ(tools.calls("cmd.exe"), (calls{{"/d", "/c", "type", idFile(), "|", programLocation("clip.exe")}}));
  EXPECT_TRUE(tools.calls("powershell.exe").empty());
  // Exactly the id: no line end that would land on the clipboard too.
  EXPECT_EQ(readFile(idFile()), "0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
}

// A user's folder with a blank, non-ASCII letters or cmd.exe's special signs in its name: the file is
// written through a wide path and its path reaches cmd.exe in double quotes.
TEST_F(copyDeviceIDTest, temporaryFoldersWithAnyName) {
  writeConfig("0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
  tools.script("cmd.exe", "exit 0\n");
  int n = 0;
  for (const std::string name : {"Jos\u00e9 \u041f\u0440\u0438\u0432\u0435\u0442", "a&b^c", "x(1)%y", "\u65e5\u672c"}) {
    SCOPED_TRACE(name);
    const std::string folder = temp.file(std::to_string(n++) + name);
    std::filesystem::create_directories(fsPath(folder));
    useTempFolder(folder);
    app.setInfo("");
    copyDeviceID(app);
    EXPECT_EQ(app.lastErrInfo(), "device_id copied to clipboard");
    EXPECT_EQ(readFile(idFile()), "0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
    ASSERT_FALSE(tools.calls("cmd.exe").empty());
    EXPECT_EQ(tools.calls("cmd.exe").back(),
              (std::vector<std::string>{"/d", "/c", "type", idFile(), "|", programLocation("clip.exe")}));
#ifdef _WIN32
    EXPECT_EQ(tools.commandLines("cmd.exe").back(),
              "cmd.exe /d /c type \"" + idFile() + "\" | \"" + programLocation("clip.exe") + "\"");
#endif
  }
  EXPECT_TRUE(tools.calls("powershell.exe").empty());
}

// Without the file the command interpreter would still report success (clip's status) after emptying
// the clipboard, as the stand-in here does: the PowerShell way is the only one left.
TEST_F(copyDeviceIDTest, fileNotWrittenGoesStraightToPowerShell) {
  writeConfig("0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
  useTempFolder(temp.file("missing"));
  tools.script("cmd.exe", "err The system cannot find the file specified.\nexit 0\n");
  tools.script("powershell.exe", "exit 0\n");
  copyDeviceID(app);
  EXPECT_EQ(app.lastErrInfo(), "device_id copied to clipboard");
  EXPECT_TRUE(tools.calls("cmd.exe").empty());
  EXPECT_EQ(tools.calls("powershell.exe"),
            (calls{{"-NoProfile", "-Command", "Set-Clipboard -Value '0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c'"}}));

  tools.script("powershell.exe", "exit 1\n");
  copyDeviceID(app);
  EXPECT_EQ(app.lastErrInfo(), "failed to copy to clipboard");
  EXPECT_TRUE(tools.calls("cmd.exe").empty());
}

#ifndef _WIN32
// The shared temporary folder: another account may have planted the names first.
TEST_F(copyDeviceIDTest, noLinkOrForeignFolderIsFollowed) {
  writeConfig("0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
  tools.script("cmd.exe", "exit 0\n");
  tools.script("powershell.exe", "exit 0\n");
  tempDir elsewhere;
  const std::string victim = elsewhere.file("victim.txt");
  writeFile(victim, "keep me");

  struct plant {
    const char* what;
    std::function<void()> make;
  };
  const plant plants[] = {
      {"the folder is a link", [&] { ASSERT_EQ(::symlink(elsewhere.path().c_str(), idFolder().c_str()), 0); }},
      {"the folder is open to others",
       [&] {
         ASSERT_EQ(::mkdir(idFolder().c_str(), 0700), 0);
         ASSERT_EQ(::chmod(idFolder().c_str(), 0777), 0);
       }},
      {"the file is a link",
       [&] {
         ASSERT_EQ(::mkdir(idFolder().c_str(), 0700), 0);
         ASSERT_EQ(::symlink(victim.c_str(), idFile().c_str()), 0);
       }},
  };
  int n = 0;
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    useTempFolder(temp.file("shared" + std::to_string(n++)));
    std::filesystem::create_directories(tempDirectory());
    p.make();
    const size_t before = tools.calls("powershell.exe").size();
    copyDeviceID(app);
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_TRUE(tools.calls("cmd.exe").empty());
    EXPECT_EQ(tools.calls("powershell.exe").size(), before + 1);
  }
}

TEST_F(copyDeviceIDTest, theFileIsTheUsersOnly) {
  writeConfig("0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
  tools.script("cmd.exe", "exit 0\n");
  copyDeviceID(app);
  struct stat folder{};
  struct stat file{};
  ASSERT_EQ(::lstat(idFolder().c_str(), &folder), 0);
  ASSERT_EQ(::lstat(idFile().c_str(), &file), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  // A runtime folder of the user's is used as it is.
  tempDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  scopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
  copyDeviceID(app);
  EXPECT_EQ(readFile(runtime.file("kelvo-device-id.txt")), "0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
  EXPECT_EQ(tools.calls("cmd.exe").back()[3], runtime.file("kelvo-device-id.txt"));
}
#endif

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
