// Loopback TCP sockets for the local web server: an exclusive listener, non-blocking I/O, polling,
// and who owns the other end of a connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace kelvo {

// A socket handle of the platform (SOCKET on Windows, a descriptor elsewhere).
using socketHandle = std::uintptr_t;
inline constexpr socketHandle kNoSocket = ~socketHandle{0};

// Closes the socket. Sending is not shut down first: where the peer must see the end of an answer,
// shutdownSending comes before.
void closeSocket(socketHandle s);
// Ends this side's sending: the peer reads the end of the stream, while this side can still receive.
void shutdownSending(socketHandle s);

// An owned socket, closed (closeSocket) when its owner goes.
class socketOwner {
 public:
  socketOwner() = default;
  // Takes ownership of `s`, which may be kNoSocket.
  explicit socketOwner(socketHandle s) : s_(s) {}
  ~socketOwner() { reset(); }
  socketOwner(socketOwner&& o) noexcept : s_(o.release()) {}
  socketOwner& operator=(socketOwner&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  socketOwner(const socketOwner&) = delete;
  socketOwner& operator=(const socketOwner&) = delete;

  socketHandle get() const { return s_; }
  explicit operator bool() const { return s_ != kNoSocket; }

  // Hands the socket over; this owner no longer closes it.
  socketHandle release() { return std::exchange(s_, kNoSocket); }

  // Closes the socket held (if any) and owns `s` from now on.
  void reset(socketHandle s = kNoSocket) {
    if (s_ != kNoSocket) closeSocket(s_);
    s_ = s;
  }

 private:
  socketHandle s_ = kNoSocket;
};

// Listens on host:0 (the system picks the port) with no address sharing: on Windows with
// SO_EXCLUSIVEADDRUSE alone, elsewhere with no reuse option, so no other process can bind the same
// address and port while this socket lives. Non-blocking; the port is in `port`.
Result<socketOwner> listenExclusive(const std::string& host, int& port);

// A non-blocking UDP socket on 127.0.0.1 connected to itself, for waking a thread that polls it: a
// byte sent on it makes it readable. Being connected, it takes no other sender's datagrams.
Result<socketOwner> openWakeSocket();

// Accepts one waiting connection, non-blocking, not inherited by children; an empty owner when none waits.
socketOwner acceptConnection(socketHandle listener);

// The local and the remote port of a connected socket (0 when unknown).
struct connectionPorts {
  int local = 0;
  int remote = 0;
};
connectionPorts portsOf(socketHandle s);

// recv/send on a non-blocking socket: the byte count, 0 for an orderly close by the peer, -1 for
// "try again later", -2 for an error.
long receiveSome(socketHandle s, char* buf, std::size_t size);
long sendSome(socketHandle s, const char* buf, std::size_t size);

struct pollEntry {
  socketHandle socket;
  bool wantRead = false;
  bool wantWrite = false;
  bool readable = false;  // also set on hang-up or error, so the next read finds out
  bool writable = false;
};
// Waits up to `timeout` for any entry to be ready; false on a polling error.
bool pollSockets(std::vector<pollEntry>& entries, std::chrono::milliseconds timeout);

// Raises this process's limit of open descriptors to its hard maximum (nothing to do on Windows,
// where sockets are not counted against such a limit).
void raiseDescriptorLimit();

// For each loopback connection to this server, whether the process at its other end runs as the
// same user as this process. A connection is told by its two ports: the client's, and this server's.
// Windows: the TCP table's owning process (GetExtendedTcpTable) and its token's user SID.
// Elsewhere: the TCP table's owner uid (/proc/net/tcp) against this process's effective uid.
// Unknown owners count as other users. The TCP table is read once for all of them (reading it can
// take a while: Wine, for one, builds it by looking through every process).
std::vector<bool> peersAreThisUser(const std::vector<connectionPorts>& connections);

// One row of the IPv4 TCP table as the owner check reads it: ports, and the owner (a process id
// on Windows, a uid elsewhere).
struct tcpOwnerRow {
  std::uint32_t localAddr = 0;  // host byte order
  int localPort = 0;
  std::uint32_t remoteAddr = 0;  // host byte order
  int remotePort = 0;
  std::uint64_t owner = 0;
};
// Tests: replaces the TCP table and the owner's verdict ("is this owner the current user?") that
// peersAreThisUser reads; empty functions restore the system's.
void setTcpOwnerSourceForTesting(std::function<std::vector<tcpOwnerRow>()> table,
                                 std::function<bool(std::uint64_t owner)> ownerIsThisUser);

// The owner of the client end of the connection `ports` in `table`, if listed exactly once.
std::optional<std::uint64_t> clientOwner(const std::vector<tcpOwnerRow>& table, const connectionPorts& ports);

}  // namespace kelvo
