// The typed test every kind of owned handle passes: its traits in a uniqueHandle, the close counted.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "foundation/unique_handle.h"

namespace kelvo {

// A kind's traits with the system's close replaced by a count (and a refusal when asked): the kind's
// own idea of which values are none is what is tested.
template <class real>
struct countingTraits : real {
  using handle = typename real::handle;
  static inline std::vector<handle> closed;
  static inline bool refuseNext = false;
  static bool close(handle h) {
    closed.push_back(h);
    return !std::exchange(refuseNext, false);
  }
  static Error closeError() { return Error("the double refused the close", 6); }
};

// A kind of handle for the test: `using traits = ...;`, every value the system uses for "no handle"
// (invalidValues), and two distinct values that stand for open handles (one, two). The test never
// hands them to the system.
template <class kind>
class ownerTraitsTest : public ::testing::Test {
 protected:
  using traits = countingTraits<typename kind::traits>;
  using owner = uniqueHandle<traits>;
  using handle = typename traits::handle;
  void SetUp() override {
    traits::closed.clear();
    traits::refuseNext = false;
  }
  static std::vector<handle> closed() { return traits::closed; }
};

TYPED_TEST_SUITE_P(ownerTraitsTest);

TYPED_TEST_P(ownerTraitsTest, anEmptyOwnerAndEveryNoneValueHoldNothingAndCloseNothing) {
  using owner = typename TestFixture::owner;
  {
    owner empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), TypeParam::traits::invalid());
    for (auto none : TypeParam::invalidValues()) {
      owner failed(none);
      EXPECT_FALSE(failed);
    }
  }
  EXPECT_TRUE(this->closed().empty());
}

TYPED_TEST_P(ownerTraitsTest, resetClosesWhatWasHeldExactlyOnce) {
  using owner = typename TestFixture::owner;
  const auto one = TypeParam::one();
  const auto two = TypeParam::two();
  {
    owner held(one);
    EXPECT_TRUE(held);
    EXPECT_EQ(held.get(), one);
    held.reset(two);
    EXPECT_EQ(this->closed(), std::vector{one});
    EXPECT_EQ(held.get(), two);
    held.reset();
    EXPECT_EQ(this->closed(), (std::vector{one, two}));
    EXPECT_FALSE(held);
  }
  EXPECT_EQ(this->closed(), (std::vector{one, two}));  // the empty owner closed nothing more when it went
}

TYPED_TEST_P(ownerTraitsTest, releaseHandsTheHandleOverUnclosed) {
  using owner = typename TestFixture::owner;
  const auto one = TypeParam::one();
  {
    owner held(one);
    EXPECT_EQ(held.release(), one);
    EXPECT_FALSE(held);
    EXPECT_EQ(held.get(), TypeParam::traits::invalid());
  }
  EXPECT_TRUE(this->closed().empty());
}

TYPED_TEST_P(ownerTraitsTest, aMovedFromOwnerIsEmptyAndEachHandleIsClosedOnce) {
  using owner = typename TestFixture::owner;
  const auto one = TypeParam::one();
  const auto two = TypeParam::two();
  {
    owner first(one);
    owner second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), one);
    owner third(two);
    third = std::move(second);  // two is closed: third now holds one
    EXPECT_FALSE(second);
    EXPECT_EQ(third.get(), one);
    EXPECT_EQ(this->closed(), std::vector{two});
  }
  EXPECT_EQ(this->closed(), (std::vector{two, one}));
}

TYPED_TEST_P(ownerTraitsTest, closeSaysWhetherItClosedAndAnEmptyOwnerFails) {
  using owner = typename TestFixture::owner;
  const auto one = TypeParam::one();
  const auto two = TypeParam::two();
  owner empty;
  EXPECT_FALSE(empty.close());
  EXPECT_TRUE(this->closed().empty());

  owner held(one);
  EXPECT_TRUE(held.close());
  EXPECT_FALSE(held);
  EXPECT_EQ(this->closed(), std::vector{one});
  EXPECT_FALSE(held.close());  // a second close has nothing left to close

  {
    owner refused(two);
    TestFixture::traits::refuseNext = true;
    auto closed = refused.close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "the double refused the close");
    EXPECT_EQ(closed.error().code(), 6u);
    EXPECT_FALSE(refused);  // given up all the same: the owner never closes it again
  }
  EXPECT_EQ(this->closed(), (std::vector{one, two}));
}

REGISTER_TYPED_TEST_SUITE_P(ownerTraitsTest, anEmptyOwnerAndEveryNoneValueHoldNothingAndCloseNothing,
                            resetClosesWhatWasHeldExactlyOnce, releaseHandsTheHandleOverUnclosed,
                            aMovedFromOwnerIsEmptyAndEachHandleIsClosedOnce,
                            closeSaysWhetherItClosedAndAnEmptyOwnerFails);

}  // namespace kelvo
