// The machine's quit signal: which signals a tray can vouch for, and trays in other processes quitting when it is set.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/host.h"
#include "foundation/self_launch.h"
#include "held_quit_signal.h"
#include "lifecycle/quit_signal.h"
#include "test_support.h"

namespace kelvo {
namespace {

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdmins = "S-1-5-32-544";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kOwnerRights = "S-1-3-4";
constexpr const char* kSomeUser = "S-1-5-21-1-2-3-1001";
constexpr std::uint32_t kAll = 0x1F0003;
constexpr std::uint32_t kWaitAndRead = 0x120000;
constexpr std::uint32_t kModifyState = 0x0002;
constexpr std::uint32_t kWriteDac = 0x40000;

struct standingCase {
  const char* name;
  quitSignalFacts facts;
  quitSignalStanding want;
};

const std::vector<accessGrant> kAsMadeGrants = {
    {kSystem, kAll, true}, {kAdmins, kAll, true}, {kUsers, kWaitAndRead, true}, {kOwnerRights, kWaitAndRead, true}};

class quitSignalStandingTest : public ::testing::TestWithParam<standingCase> {};

TEST_P(quitSignalStandingTest, judged) { EXPECT_EQ(judgeQuitSignal(GetParam().facts), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    cases, quitSignalStandingTest,
    ::testing::Values(
        standingCase{
            "madeByAUsersTrayHeldByOwnerRights", {true, kSomeUser, true, kAsMadeGrants}, quitSignalStanding::asMade},
        standingCase{"madeBySystemWithoutOwnerRights",
                     {true, kSystem, true, {{kSystem, kAll, true}, {kUsers, 0x100000, true}}},
                     quitSignalStanding::asMade},
        standingCase{
            "ownedByAdministrators", {true, kAdmins, true, {{kAdmins, kAll, true}}}, quitSignalStanding::asMade},
        // A user owner without an OWNER RIGHTS entry may rewrite the list at any time.
        standingCase{"aUsersWithoutOwnerRights",
                     {true, kSomeUser, true, {{kSystem, kAll, true}, {kUsers, kWaitAndRead, true}}},
                     quitSignalStanding::foreign},
        standingCase{"usersMaySetIt",
                     {true, kSystem, true, {{kSystem, kAll, true}, {kUsers, kWaitAndRead | kModifyState, true}}},
                     quitSignalStanding::foreign},
        standingCase{"aUserMayRewriteTheList",
                     {true, kSystem, true, {{kSystem, kAll, true}, {kSomeUser, kWriteDac, true}}},
                     quitSignalStanding::foreign},
        standingCase{"ownerRightsThemselvesAllowSetting",
                     {true, kSomeUser, true, {{kSystem, kAll, true}, {kOwnerRights, kAll, true}}},
                     quitSignalStanding::foreign},
        standingCase{"genericAllForEveryone",
                     {true, kSystem, true, {{"S-1-1-0", 0x10000000, true}}},
                     quitSignalStanding::foreign},
        // An entry that denies takes nothing away from what the others grant, and grants nothing.
        standingCase{"aDenyEntryForUsersIsHarmless",
                     {true, kSystem, true, {{kUsers, kAll, false}, {kSystem, kAll, true}}},
                     quitSignalStanding::asMade},
        standingCase{"noAccessListLetsEveryoneDoEverything", {true, kSystem, false, {}}, quitSignalStanding::foreign},
        standingCase{"securityThatCannotBeRead", {false, "", false, {}}, quitSignalStanding::foreign},
        standingCase{
            "anEntryOfAnUnreadKind", {true, kSystem, true, {{"", 0xFFFFFFFF, true}}}, quitSignalStanding::foreign}),
    [](const auto& info) { return std::string(info.param.name); });

// A name of its own for each test, so that a tray running on the machine is never asked to quit.
std::string uniqueSignalName() {
  std::array<std::uint8_t, 8> random{};
  EXPECT_TRUE(randomBytes(random));
  return "KelvoBackupTrayTest.quit." + hexLower(random);
}

std::string peerProgram() { return joinPath(*executableDirectory(), KELVO_QUIT_SIGNAL_PEER); }

class quitSignalProcessTest : public ::testing::Test {
 protected:
  testing::tempDir data;
  testing::scopedEnv programData{"ProgramData", data.path()};
  const std::string name = uniqueSignalName();

  // A tray stand-in watching the signal, once it is watching.
  std::unique_ptr<launchedProcess> startWatcher(const std::string& ready) {
    auto process = launchProgram(peerProgram(), {"watch", name, data.file(ready)}, launchRights::same);
    EXPECT_TRUE(process.has_value());
    if (!process) return nullptr;
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(data.file(ready)); }));
    return std::move(*process);
  }

  // The installer's step, in a process of the stand-ins' own file name, so that it waits for them.
  std::optional<std::uint32_t> quitAll(std::chrono::milliseconds wait) {
    auto process = launchProgram(peerProgram(), {"quit", name, std::to_string(wait.count())}, launchRights::same);
    EXPECT_TRUE(process.has_value());
    if (!process) return std::nullopt;
    return (*process)->exitStatus(wait + std::chrono::seconds(20));
  }
};

TEST_F(quitSignalProcessTest, twoTraysQuitAndTheInstallerWaitsForThemThenClearsTheSignal) {
  auto first = startWatcher("first");
  auto second = startWatcher("second");
  ASSERT_TRUE(first && second);

  EXPECT_EQ(quitAll(std::chrono::seconds(15)), 0u);
  // The step returns only once both have ended: nothing is left to wait for.
  EXPECT_EQ(first->exitStatus(std::chrono::milliseconds(0)), 0u);
  EXPECT_EQ(second->exitStatus(std::chrono::milliseconds(0)), 0u);

  // Cleared again: a tray started after the installation runs on.
  auto later = startWatcher("later");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->exitStatus(std::chrono::milliseconds(1500)), std::nullopt);
  EXPECT_EQ(quitAll(std::chrono::seconds(15)), 0u);
  EXPECT_EQ(later->exitStatus(std::chrono::seconds(5)), 0u);
}

// Whoever holds the signal set (another account's object, or one left set) cannot keep trays from
// starting: it counts only once it has been cleared and set anew, and then still only as "quit".
TEST_F(quitSignalProcessTest, aSignalFoundSetCountsOnlyOnceClearedAndSetAgain) {
  testing::heldQuitSignal held(name);
  ASSERT_TRUE(held.made());
  auto tray = startWatcher("tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->exitStatus(std::chrono::milliseconds(1500)), std::nullopt);
  held.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the watch looks twice a second or more
  EXPECT_EQ(tray->exitStatus(std::chrono::milliseconds(0)), std::nullopt);
  held.set();
  EXPECT_EQ(tray->exitStatus(std::chrono::seconds(10)), 0u);
}

TEST_F(quitSignalProcessTest, withNoTrayWatchingThereIsNothingToQuit) {
  EXPECT_EQ(quitAll(std::chrono::seconds(2)), 0u);
}

}  // namespace
}  // namespace kelvo
