// Whether a quit signal a tray found is the one trays make, from its owner and access list.
#include "lifecycle/quit_signal.h"

#include <algorithm>
#include <string_view>

namespace kelvo {

namespace {

constexpr std::string_view kSystemSid = "S-1-5-18";
constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
constexpr std::string_view kOwnerRightsSid = "S-1-3-4";
// SYNCHRONIZE and READ_CONTROL: waiting on the event and reading whose it is.
constexpr std::uint32_t kWaitAndRead = 0x00100000 | 0x00020000;

bool trusted(std::string_view sid) { return sid == kSystemSid || sid == kAdministratorsSid; }

}  // namespace

quitSignalStanding judgeQuitSignal(const quitSignalFacts& facts) {
  if (!facts.Readable || !facts.HasAccessList) return quitSignalStanding::foreign;
  const bool othersOnlyWait = std::ranges::all_of(
      facts.Grants, [](const accessGrant& g) { return !g.Allow || trusted(g.Sid) || (g.Mask & ~kWaitAndRead) == 0; });
  if (!othersOnlyWait) return quitSignalStanding::foreign;
  if (trusted(facts.OwnerSid)) return quitSignalStanding::asMade;
  const bool ownerHeld =
      std::ranges::any_of(facts.Grants, [](const accessGrant& g) { return g.Allow && g.Sid == kOwnerRightsSid; });
  return ownerHeld ? quitSignalStanding::asMade : quitSignalStanding::foreign;
}

}  // namespace kelvo
