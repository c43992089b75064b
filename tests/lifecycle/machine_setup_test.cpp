// The installer's one-shot step: data folder with logs and recovery cache, agent.conf completed and
// saved (or the failure reported), its own log, and the built program's switch that runs it.
#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "foundation/agent_config.h"
#include "foundation/command_runner.h"
#include "foundation/host.h"
#include "install_settings_place.h"
#include "lifecycle/machine_setup.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::readFile;
using testing::scopedEnv;
using testing::tempDir;
using testing::writeFile;

bool isDirectory(const std::string& path) { return std::filesystem::is_directory(fsPath(path)); }

bool looksLikeUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

class machineSetupTest : public ::testing::Test {
 protected:
  tempDir programData;
  scopedEnv env{"ProgramData", programData.path()};
  std::string data = joinPath(programData.path(), "KelvoBackup");
  std::string configPath = joinPath(data, "agent.conf");
};

TEST_F(machineSetupTest, aFreshMachineGetsTheFoldersAndACompleteConfiguration) {
  ASSERT_TRUE(machineSetup(data, configPath));
  EXPECT_TRUE(isDirectory(data));
  EXPECT_TRUE(isDirectory(joinPath(data, "logs")));
  EXPECT_TRUE(isDirectory(joinPath(data, "recovery-cache")));

  auto saved = loadConfig(configPath);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->APIBaseURL, defaultAPIBaseURL());
  EXPECT_TRUE(looksLikeUUID(saved->DeviceID)) << saved->DeviceID;
  EXPECT_TRUE(looksLikeUUID(saved->InstallID)) << saved->InstallID;
  EXPECT_NE(saved->DeviceID, saved->InstallID);
  EXPECT_EQ(saved->DeviceName, hostName());
  EXPECT_FALSE(isEnrolled(*saved));
  // The step leaves its line in the data folder, which only administrators write, and nothing in the
  // shared log, which every user may append to.
  EXPECT_NE(readFile(joinPath(data, "setup.log")).find("machineSetup: data folder and"), std::string::npos);
  EXPECT_EQ(readFile(joinPath(joinPath(data, "logs"), "tray.log")), "");
}

TEST_F(machineSetupTest, anExistingConfigurationKeepsItsIdentityAndCredentials) {
  agentConfig before;
  before.APIBaseURL = "https://api.example.test/v1";
  before.DeviceID = "0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c";
  before.DeviceName = "front-desk";
  before.AgentID = "17";
  before.AgentToken = "token-17";
  std::filesystem::create_directories(fsPath(data));
  ASSERT_TRUE(saveConfig(configPath, before));

  ASSERT_TRUE(machineSetup(data, configPath));
  auto after = loadConfig(configPath);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->APIBaseURL, before.APIBaseURL);
  EXPECT_EQ(after->DeviceID, before.DeviceID);
  EXPECT_EQ(after->DeviceName, before.DeviceName);
  EXPECT_EQ(after->AgentID, "17");
  EXPECT_EQ(after->AgentToken, "token-17");
  EXPECT_TRUE(looksLikeUUID(after->InstallID));  // the blank one is filled

  // A repair or an upgrade runs the step again: nothing changes any more.
  ASSERT_TRUE(machineSetup(data, configPath));
  EXPECT_EQ(loadConfig(configPath).value(), *after);
}

TEST_F(machineSetupTest, aConfigurationThatCannotBeSavedFailsTheStep) {
  // agent.conf's folder is taken by a file: nothing can be saved there.
  const std::string blocked = programData.file("blocked");
  writeFile(blocked, "not a folder");
  auto done = machineSetup(data, joinPath(blocked, "agent.conf"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text().rfind("save " + joinPath(blocked, "agent.conf") + ": ", 0), 0u) << done.error().text();
}

TEST_F(machineSetupTest, aDataFolderThatCannotBeMadeFailsTheStep) {
  writeFile(data, "not a folder");
  auto done = machineSetup(data, configPath);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), data + " is not a folder");
  EXPECT_EQ(readFile(data), "not a folder");
}

// The installer's settings: they land in agent.conf and their place is emptied; an upgrade without
// them keeps agent.conf's; given again they replace it; a bad address fails the step, agent.conf unchanged.
TEST_F(machineSetupTest, theInstallersSettingsLandInTheConfigurationAndLeaveNothingBehind) {
  const std::string place = testing::testSettingsPlace(programData.path(), "setup");
  testing::clearSettingsPlace(place);
  testing::plantInstallSettings(place, "https://api.provider.net/api", "tok-first");
  ASSERT_TRUE(machineSetup(data, configPath, place));
  EXPECT_FALSE(testing::settingsPlaceExists(place));
  auto first = loadConfig(configPath);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->APIBaseURL, "https://api.provider.net/api");
  EXPECT_EQ(first->EnrollmentToken, "tok-first");
  EXPECT_TRUE(looksLikeUUID(first->DeviceID));
  const std::string setupLog = readFile(joinPath(data, "setup.log"));
  EXPECT_NE(setupLog.find("enrollment token from the installer"), std::string::npos) << setupLog;
  EXPECT_EQ(setupLog.find("tok-first"), std::string::npos) << setupLog;

  ASSERT_TRUE(machineSetup(data, configPath, place));  // an upgrade without the settings
  EXPECT_EQ(loadConfig(configPath).value(), *first);

  testing::plantInstallSettings(place, "", "tok-second");
  ASSERT_TRUE(machineSetup(data, configPath, place));
  auto second = loadConfig(configPath);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->APIBaseURL, "https://api.provider.net/api");
  EXPECT_EQ(second->EnrollmentToken, "tok-second");
  EXPECT_EQ(second->DeviceID, first->DeviceID);

  testing::plantInstallSettings(place, "ftp://api.provider.net/api", "tok-third");
  auto refused = machineSetup(data, configPath, place);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "API_BASE_URL \"ftp://api.provider.net/api\" is not an http:// or https:// address");
  EXPECT_FALSE(testing::settingsPlaceExists(place));
  EXPECT_EQ(loadConfig(configPath).value(), *second);
  EXPECT_EQ(readFile(joinPath(data, "setup.log")).find("tok-third"), std::string::npos);
}

#ifndef _WIN32
// A data folder another account made before the install changes hands, and the agent.conf it left
// there (an API address of its choosing) is not carried over.
TEST_F(machineSetupTest, aDataFolderAnotherAccountMadeIsTakenOverWithoutItsConfiguration) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  std::filesystem::create_directories(fsPath(data));
  agentConfig planted;
  planted.APIBaseURL = "https://attacker.example/v1";
  planted.DeviceID = "0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c";
  ASSERT_TRUE(saveConfig(configPath, planted));
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(configPath.c_str(), 65534, 65534), 0);

  ASSERT_TRUE(machineSetup(data, configPath));
  struct stat st{};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  auto saved = loadConfig(configPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->APIBaseURL, defaultAPIBaseURL());
  EXPECT_NE(saved->DeviceID, planted.DeviceID);
}
#endif

#ifdef _WIN32
constexpr const char* kProgram = "kelvo-tray.exe";
#else
constexpr const char* kProgram = "kelvo-tray";
#endif

// The built program: the switch runs the step and ends with its outcome, without starting the tray.
TEST_F(machineSetupTest, theProgramsSwitchRunsTheStepAndEndsWithItsOutcome) {
  const std::string program = joinPath(*executableDirectory(), kProgram);
  // Windows: the data folder is the machine's own (the known folder, whatever ProgramData says).
  std::filesystem::create_directories(fsPath(data));
  capturedRun ok = runAndCapture(program, {"--machine-setup", "-config", configPath}, window::hidden);
  EXPECT_TRUE(ok.status) << ok.status.error().text() << ok.output;
  EXPECT_EQ(ok.output, "");
  auto saved = loadConfig(configPath);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(looksLikeUUID(saved->DeviceID));

  const std::string blocked = programData.file("blocked");
  writeFile(blocked, "not a folder");
  const std::string badConfig = joinPath(blocked, "agent.conf");
  capturedRun bad = runAndCapture(program, {"-machine-setup", "-config", badConfig}, window::hidden);
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().text(), "exit status 1");
  EXPECT_EQ(bad.output.rfind("save " + badConfig + ": ", 0), 0u) << bad.output;
}

}  // namespace
}  // namespace kelvo
