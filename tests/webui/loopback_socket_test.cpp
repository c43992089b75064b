// Who closes a socket: its owner when it goes, never an owner it was moved or released from.
#include "webui/loopback_socket.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace kelvo {
namespace {

// A wake socket takes a byte sent to itself while it is open; sending on a closed one fails.
bool stillOpen(socketHandle s) { return sendSome(s, "x", 1) == 1; }

TEST(SocketOwner, ClosesWhatItOwnsAndNothingItHandedOver) {
  struct {
    const char* name;
    // Given the owner of a fresh socket; what it returns lives until the socket has been checked.
    std::function<socketOwner(socketOwner)> act;
    bool open;  // the socket is still open afterwards
  } cases[] = {
      {"an owner that goes closes its socket", [](socketOwner) { return socketOwner(); }, false},
      {"an owner moved from closes nothing when it goes",
       [](socketOwner from) {
         socketOwner to(std::move(from));
         return to;
       },
       true},
      {"an owner moved from by assignment closes nothing when it goes",
       [](socketOwner from) {
         socketOwner to;
         to = std::move(from);
         return to;
       },
       true},
      {"the new owner closes the socket when it goes",
       [](socketOwner from) {
         {
           socketOwner to(std::move(from));
         }
         return from;
       },
       false},
      {"an owner that released its socket closes nothing when it goes",
       [](socketOwner from) {
         const socketHandle s = from.release();
         return socketOwner(s);  // owned again here only so that the test does not leak it
       },
       true},
      {"reset closes the socket at once",
       [](socketOwner owner) {
         owner.reset();
         return owner;
       },
       false},
      {"assigning another socket closes the one held",
       [](socketOwner owner) {
         auto other = openWakeSocket();
         if (other) owner = std::move(*other);
         return owner;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wake = openWakeSocket();
    ASSERT_TRUE(wake) << wake.error().text();
    const socketHandle s = wake->get();
    ASSERT_TRUE(stillOpen(s));
    const socketOwner kept = c.act(std::move(*wake));
    EXPECT_EQ(stillOpen(s), c.open);
  }
}

}  // namespace
}  // namespace kelvo
