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
#include "foundation/unique_handle.h"

namespace kelvo {

// A socket handle of the platform (SOCKET on Windows, a descriptor elsewhere).
using socketHandle = std::uintptr_t;
inline constexpr socketHandle kNoSocket = ~socketHandle{0};

// Ends this side's sending: the peer reads the end of the stream, while this side can still receive.
void shutdownSending(socketHandle s);

// Sockets as uniqueHandle owns them. Sending is not shut down before the close: where the peer must see
// the end of an answer, shutdownSending comes before.
struct socketTraits {
  using handle = socketHandle;
  static handle invalid() { return kNoSocket; }
  static bool isValid(handle s) { return s != kNoSocket; }
  static bool close(handle s);
  static Error closeError();
};
// An owned socket, closed when its owner goes.
using socketOwner = uniqueHandle<socketTraits>;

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

// What the owner check found for one connection: whether the process at its other end runs as the
// same user as this process, and that end's owner (a uid, or on Windows a process id; 0 when unknown).
struct peerCheck {
  bool thisUser = false;
  std::uint64_t owner = 0;
};

// The owner check for loopback connections to this server, one verdict per connection. A connection
// is told by its two ports: the client's, and this server's. Only the row of a live socket names an
// owner (see liveOwner); any other row, or none, leaves the owner unknown, and unknown owners count
// as other users.
// Windows: the TCP table's owning process (GetExtendedTcpTable), compared by its token's user SID;
// the table is read once for all of the connections (reading it can take a while: Wine, for one,
// builds it by looking through every process).
// Elsewhere: the kernel's socket diagnostics (netlink sock_diag) for each connection's exact
// addresses and ports, its uid against this process's effective uid.
std::vector<peerCheck> checkPeers(const std::vector<connectionPorts>& connections);

// The TCP states the owner check tells apart.
enum class tcpState { established, closeWait, other };

// One row of the IPv4 TCP table as the owner check reads it: addresses, ports, the owner (a process
// id on Windows, a uid elsewhere), the state, and whether a socket is still attached to the row.
// Rows of connections whose sockets are gone (TIME_WAIT, orphans after close) are listed with a
// meaningless owner: uid 0 and inode 0 on Linux, process id 0 on Windows.
struct tcpOwnerRow {
  std::uint32_t localAddr = 0;  // host byte order
  int localPort = 0;
  std::uint32_t remoteAddr = 0;  // host byte order
  int remotePort = 0;
  std::uint64_t owner = 0;
  tcpState state = tcpState::other;
  // An open socket holds the row: on Linux its inode is not 0, on Windows its owning process id is not 0.
  bool attached = false;
};

// The owner a row may be trusted for: an attached socket, ESTABLISHED or CLOSE_WAIT (the client has
// not closed its end); nothing for any other row.
std::optional<std::uint64_t> liveOwner(const tcpOwnerRow& row);

// Tests: replaces the TCP rows and the owner's verdict ("is this owner the current user?") that
// checkPeers reads; empty functions restore the system's.
void setTcpOwnerSourceForTesting(std::function<std::vector<tcpOwnerRow>()> table,
                                 std::function<bool(std::uint64_t owner)> ownerIsThisUser);

// The live owner (liveOwner) of the client end of the connection `ports` in `table`, if the live
// rows of that end name one owner.
std::optional<std::uint64_t> clientOwner(const std::vector<tcpOwnerRow>& table, const connectionPorts& ports);

}  // namespace kelvo
