// The server's sockets through the one owner every handle kind shares.
#include <gtest/gtest.h>

#include <vector>

#include "owner_traits_test.h"
#include "webui/loopback_socket.h"

namespace kelvo {
namespace {

struct socketKind {
  using traits = socketTraits;
  static std::vector<socketHandle> invalidValues() { return {kNoSocket}; }
  static socketHandle one() { return 1000; }
  static socketHandle two() { return 1001; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(webui, ownerTraitsTest, ::testing::Types<socketKind>);

// The system's close on a socket the server opened: the owner closes it once, and its close says so.
TEST(socketOwner, closesAWakeSocketOfItsOwn) {
  auto wake = openWakeSocket();
  ASSERT_TRUE(wake) << wake.error().text();
  EXPECT_TRUE(*wake);
  EXPECT_TRUE(wake->close());
  EXPECT_FALSE(*wake);
}

}  // namespace
}  // namespace kelvo
