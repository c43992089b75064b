// One tray per user: a second claim of the same lock is refused until the first is released.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "lifecycle/single_instance.h"
#include "test_support.h"

namespace kelvo {
namespace {

// A name of its own, so a tray running elsewhere on the machine (or another test) is not in the way.
std::string uniqueName() {
  return "KelvoTrayTest-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(singleInstance, secondClaimIsRefusedUntilTheFirstEnds) {
  testing::tempDir data;
  testing::scopedEnv programData("ProgramData", data.path());
  const std::string name = uniqueName();

  auto first = std::make_unique<singleInstance>(name);
  EXPECT_TRUE(first->first());
  {
    singleInstance second(name);
    EXPECT_FALSE(second.first());
  }
  singleInstance other(name + "-other");
  EXPECT_TRUE(other.first());

  first.reset();
  singleInstance again(name);
  EXPECT_TRUE(again.first());
}

}  // namespace
}  // namespace kelvo
