// How long a volume's lock is waited for, when it is forced, and what the user is told when it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk_doubles.h"
#include "writer/volume_lock.h"

namespace kelvo {
namespace {

using testing::eventLog;
using testing::tableVolumes;

const std::string kVolume = "\\\\?\\Volume{e}\\";

TEST(lockDiskVolumes, waitsAboutFifteenSecondsThenDismountsByForceAndLocksOnceMore) {
  struct row {
    std::string name;
    tableVolumes::volume volume;
    int refusals;       // lock attempts refused
    int waitedMs;       // the pauses between them, in all
    bool forced;        // dismounted before a last attempt
    std::string fails;  // empty: locked
  };
  const std::string inUse =
      "volume E: on disk 3 is in use (Access is denied.): close the programs and windows using E:, then try again; "
      "nothing was written";
  const std::vector<row> rows = {
      {"free at once", {kVolume, {3}, {"E:\\"}, 0}, 0, 0, false, ""},
      {"free after two refusals", {kVolume, {3}, {"E:\\"}, 2}, 2, 1000, false, ""},
      {"free only once dismounted",
       {.name = kVolume, .disks = {3}, .mountPoints = {"E:\\"}, .lockRefusals = 1000, .dismountOpens = true},
       kVolumeLockTries - 1,
       15000,
       true,
       ""},
      // About 15 s, as long as Explorer, the indexer and antivirus scans hold a stick just plugged in.
      {"held even after the dismount", {kVolume, {3}, {"E:\\"}, 1000}, kVolumeLockTries, 15000, true, inUse},
      // A stick pulled out is not waited for.
      {"unplugged",
       {.name = kVolume,
        .disks = {3},
        .mountPoints = {"E:\\"},
        .lockRefusals = 1000,
        .refusalCode = 1167,
        .refusalText = "The device is not connected."},
       1,
       0,
       false,
       "disk 3 is not ready or was unplugged; plug it in and try again; nothing was written (E: The device is "
       "not connected.)"},
      {"refused to be opened",
       {.name = kVolume, .disks = {3}, .mountPoints = {"E:\\"}, .openCode = 5, .openText = "Access is denied."},
       0,
       0,
       false,
       "Windows refused access to disk 3: an antivirus program or Controlled folder access (Windows Security) may be "
       "blocking it; allow kelvo-tray there, or try again; nothing was written (E: Access is denied.)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    eventLog events;
    auto locks = lockDiskVolumes(3, std::make_shared<tableVolumes>(std::vector{r.volume}, events));
    EXPECT_EQ(locks ? "" : locks.error().text(), r.fails);
    const auto all = events.all();
    const auto count = [&](const std::string& e) { return std::count(all.begin(), all.end(), e); };
    EXPECT_EQ(count("lock refused " + kVolume), r.refusals);
    int waited = 0;
    for (const auto& e : all)
      if (e.starts_with("sleep ")) waited += std::stoi(e.substr(6));
    EXPECT_EQ(waited, r.waitedMs);
    // The dismount by force comes right before the last attempt; a lock taken is followed by one too.
    const auto forcedAt = std::find(all.begin(), all.end(), "dismount " + kVolume);
    const bool forced = forcedAt != all.end() && std::next(forcedAt) != all.end() &&
                        std::next(forcedAt)->starts_with("lock") && std::prev(forcedAt)->starts_with("sleep");
    EXPECT_EQ(forced, r.forced);
    if (r.fails.empty()) {
      EXPECT_EQ(all.back(), "dismount " + kVolume);
    }
  }
}

}  // namespace
}  // namespace kelvo
