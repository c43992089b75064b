// The config saver with the test saver program: approved, declined, a refused record, its command line,
// and the ends of its connection refusing a process that is not the one they expect.
#include "enrollment/config_saver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "enrollment/config_save_request.h"
#include "foundation/agent_config.h"
#include "foundation/host.h"
#include "foundation/peer_pipe.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::readFile;
using testing::scopedEnv;
using testing::tempDir;
using testing::writeFile;

#ifdef _WIN32
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif

const std::string kFileBefore = "api_base_url: https://accounts.example.com/api\ndevice_id: dev-file\nclient_id: old\n"
                                "enrollment_token: pending\n";

class configSaverTest : public ::testing::Test {
 protected:
  configSaverTest() {
    writeFile(configPath, kFileBefore);
    launch.program = joinPath(*executableDirectory(), std::string("kelvo_test_config_saver") + kExe);
    launch.connectWait = std::chrono::seconds(20);
    launch.launch = [this](const std::string& program, const std::vector<std::string>& args, launchRights rights) {
      rightsAsked.push_back(rights);
      return launchProgram(program, args, rights);
    };
  }

  configSaveRequest request{"https://accounts.example.com/api", "dev-sent", "inst-sent", "PC", "", "c-5", "42", "tok"};
  tempDir dir;
  std::string configPath = dir.file("agent.conf");
  scopedEnv target{"KELVO_TEST_CONFIG", configPath};
  configSaverLaunch launch;
  std::vector<launchRights> rightsAsked;
};

TEST_F(configSaverTest, anApprovedSaveMergesTheRecordIntoTheFile) {
  const elevatedSave save = saveConfigWithApproval(encodeSaveRequest(request), launch);
  ASSERT_EQ(save.Outcome, elevatedSave::outcome::saved) << save.Error;
  EXPECT_EQ(rightsAsked, std::vector<launchRights>{launchRights::elevated});
  auto saved = loadConfig(configPath);
  ASSERT_TRUE(saved) << saved.error().text();
  agentConfig before;
  before.APIBaseURL = "https://accounts.example.com/api";
  before.DeviceID = "dev-file";
  before.ClientID = "old";
  before.EnrollmentToken = "pending";
  EXPECT_EQ(*saved, applySaveRequest(before, request));
  EXPECT_EQ(saved->AgentToken, "tok");
  EXPECT_EQ(saved->DeviceID, "dev-file");
}

TEST_F(configSaverTest, ADeclinedPromptOrARefusedRecordLeavesTheFileAlone) {
  configSaverLaunch declined = launch;
  declined.launch = [](const std::string&, const std::vector<std::string>&, launchRights) -> launchResult {
    return fail(declinedError("start: The operation was canceled by the user."));
  };
  const elevatedSave notApproved = saveConfigWithApproval(encodeSaveRequest(request), declined);
  EXPECT_EQ(notApproved.Outcome, elevatedSave::outcome::declined);
  EXPECT_EQ(readFile(configPath), kFileBefore);

  struct {
    std::string record;
    std::string error;
  } refused[] = {
      {R"({"api_base_url":"https://a.example/api","config_path":"/etc/passwd"})",
       "the config saver refused the record: the record has a member it may not: \"config_path\""},
      {"not json", "the config saver refused the record: the record is not a JSON object"},
  };
  for (const auto& c : refused) {
    const elevatedSave save = saveConfigWithApproval(c.record, launch);
    EXPECT_EQ(save.Outcome, elevatedSave::outcome::failed);
    EXPECT_EQ(save.Error, c.error);
  }
  configSaveRequest twoLines = request;
  twoLines.DeviceName = "PC\nagent_token: planted";
  const elevatedSave save = saveConfigWithApproval(encodeSaveRequest(twoLines), launch);
  EXPECT_EQ(save.Error, "the config saver refused the record: the record's device_name holds characters it may not");
  EXPECT_EQ(readFile(configPath), kFileBefore);
}

TEST_F(configSaverTest, TheSaverTakesOnlyItsOwnCommandLine) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {kSaveConfigOption},
      {kSaveConfigOption, "--pipe"},
      {kSaveConfigOption, "--pipe", ""},
      {kSaveConfigOption, "--pipe", "x", "--config", "C:\\Windows\\win.ini"},
      {kSaveConfigOption, "--config", "x"},
      {"--recovery-writer", "--pipe", "x"},
  };
  for (const auto& args : refused) {
    EXPECT_FALSE(parseConfigSaverArguments(args)) << args.size();
    EXPECT_EQ(runConfigSaver(args, {configPath}), 2) << args.size();
  }
  EXPECT_EQ(parseConfigSaverArguments(configSaverArguments("p")), "p");
  EXPECT_EQ(readFile(configPath), kFileBefore);
}

// The saver keeps a connection only to the process that started it: this test process listening is not
// its parent. And the listener keeps a connection only from the process it started.
TEST_F(configSaverTest, EachEndRefusesAProcessThatIsNotTheOneItExpects) {
  auto listener = listenForPeer("config", kConfigSaveLineLimit);
  ASSERT_TRUE(listener) << listener.error().text();
  // Run in this process, the saver's parent is whatever started the tests, not the listener.
  EXPECT_EQ(runConfigSaver(configSaverArguments((*listener)->name()), {configPath}), 3);
  EXPECT_EQ(readFile(configPath), kFileBefore);

  // A saver this test starts connects (its parent listens), but the listener waits for another process.
  auto saver = launchProgram(launch.program, configSaverArguments((*listener)->name()), launchRights::same);
  ASSERT_TRUE(saver) << saver.error().text();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto accepted =
      (*listener)->accept((*saver)->processID() + 1, [&] { return std::chrono::steady_clock::now() >= until; });
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().text(), "the process that was started did not connect");
  // Hung up on, the saver ends without saving.
  EXPECT_EQ((*saver)->exitStatus(std::chrono::seconds(10)), 3u);
  EXPECT_EQ(readFile(configPath), kFileBefore);
}

}  // namespace
}  // namespace kelvo
