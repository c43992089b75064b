// A private line connection between a process and one it starts, each end checking the other's process id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kelvo {

// The first whole line of `buffer`, taken out without its "\n"; nullopt while none is whole. A line
// longer than `limit`, whole or not yet, is an error.
Result<std::optional<std::string>> takeLine(std::string& buffer, std::size_t limit);

// The text of a connection whose other end is not the process it must be.
std::string wrongPeerText(std::string_view expected, std::uint32_t peer, std::uint32_t wanted);

// One end of a connection: lines of at most the limit it was made with. send may be called while
// another thread waits in receive.
class peerConnection {
 public:
  virtual ~peerConnection() = default;
  // One line (without line ends of its own), sent whole.
  virtual Status send(std::string_view line) = 0;
  // The next line without its line end; nullopt once the other end has gone.
  virtual Result<std::optional<std::string>> receive() = 0;
  // Wakes a receive waiting in another thread, which then reports the end; nothing passes afterwards.
  virtual void shutdown() = 0;
  // The account at the other end as the system saw it connect. POSIX: its uid; Windows: nullopt (the
  // pipe's access list and the process check stand for it).
  virtual std::optional<std::uint32_t> peerUser() const = 0;
};

// The starting process's end before the started one has come. Windows: a named pipe
// "\\.\pipe\kelvo-<kind>-<random>", first instance only, one instance, remote clients refused, open to
// the current user and the Administrators group alone (the started process may run as an
// administrator's account). POSIX: a Unix socket in a fresh folder of mode 0700, both removed when the
// listener goes. Either way a process of the same account could connect first: hence the process check.
class peerListener {
 public:
  virtual ~peerListener() = default;
  // What the started process is given to connect to.
  virtual const std::string& name() const = 0;
  // Waits for the process `peer`; what becomes of another process that connects first is the
  // listener's awaitedPeer rule. Gives up with an error once `giveUp` (asked a few times a second) says so.
  virtual Result<std::unique_ptr<peerConnection>> accept(std::uint32_t peer, const std::function<bool()>& giveUp) = 0;
};

// The process a listener waits for, as its errors name it, and what another that connects first meets.
struct awaitedPeer {
  std::string_view name = "the process that was started";
  // false: the other process is hung up on and the wait goes on. true: the wait fails (wrongPeerText)
  // and the listener is spent, for a starter that trusts no connection once anyone else came first.
  bool refuseOthers = false;
};

// `kind` names the connection's purpose in the pipe's or folder's name (letters and "-" only).
Result<std::unique_ptr<peerListener>> listenForPeer(std::string_view kind, std::size_t lineLimit,
                                                    const awaitedPeer& awaited = {});

// The started process's end: connects to the listener `name` of the same `kind` and keeps the
// connection only when the process listening there is `listener` (`listenerName` in errors).
Result<std::unique_ptr<peerConnection>> connectToPeer(const std::string& name, std::string_view kind,
                                                      std::size_t lineLimit, std::uint32_t listener,
                                                      std::string_view listenerName);

// connectToPeer with the process that started this one as the listener.
Result<std::unique_ptr<peerConnection>> connectToParent(const std::string& name, std::string_view kind,
                                                        std::size_t lineLimit);

// The process that started this one; nullopt when it cannot be told.
std::optional<std::uint32_t> parentProcessID();

}  // namespace kelvo
