// The quit signal on Windows: the event a tray makes carries the access list trays vouch for; one without any does not.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <array>

#include "foundation/crypto.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"
#include "held_quit_signal.h"
#include "lifecycle/quit_signal_win.h"

namespace kelvo {
namespace {

std::string uniqueName() {
  std::array<std::uint8_t, 8> random{};
  EXPECT_TRUE(randomBytes(random));
  return "KelvoBackupTrayTest.quit." + hexLower(random);
}

quitSignalFacts factsOfSignal(const std::string& name) {
  const kernelHandle event(OpenEventW(READ_CONTROL, FALSE, toWide("Global\\" + name).c_str()));
  EXPECT_TRUE(event);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!event || GetSecurityInfo(event.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return {};
  quitSignalFacts facts = quitSignalFactsOf(descriptor);
  LocalFree(descriptor);
  return facts;
}

TEST(quitSignalWin, theEventATrayMakesIsOneTraysVouchFor) {
  const std::string name = uniqueName();
  auto watch = watchMachineQuit(name, [] {});
  ASSERT_NE(watch, nullptr);
  const quitSignalFacts facts = factsOfSignal(name);
  EXPECT_TRUE(facts.Readable);
  // The owner is the token's default owner (the user, Administrators when elevated; Wine: its group): the
  // OWNER RIGHTS entry holds whichever it is to waiting and reading.
  EXPECT_FALSE(facts.OwnerSid.empty());
  EXPECT_EQ(facts.Grants[3].Sid, "S-1-3-4");
  EXPECT_EQ(facts.Grants[3].Mask, static_cast<std::uint32_t>(SYNCHRONIZE | READ_CONTROL));
  ASSERT_EQ(facts.Grants.size(), 4u);
  EXPECT_EQ(facts.Grants[2].Sid, "S-1-5-32-545");  // Users: wait and read only
  EXPECT_EQ(facts.Grants[2].Mask, static_cast<std::uint32_t>(SYNCHRONIZE | READ_CONTROL));
  EXPECT_EQ(judgeQuitSignal(facts), quitSignalStanding::asMade);
}

TEST(quitSignalWin, anEventMadeWithoutAnAccessListIsForeign) {
  const std::string name = uniqueName();
  testing::heldQuitSignal held(name);
  ASSERT_TRUE(held.made());
  const quitSignalFacts facts = factsOfSignal(name);
  EXPECT_FALSE(facts.HasAccessList);
  EXPECT_EQ(judgeQuitSignal(facts), quitSignalStanding::foreign);
}

}  // namespace
}  // namespace kelvo
