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

// One end of a connection: lines of at most the limit it was made with.
class peerConnection {
 public:
  virtual ~peerConnection() = default;
  // One line (without line ends of its own), sent whole.
  virtual Status send(std::string_view line) = 0;
  // The next line without its line end; nullopt once the other end has gone.
  virtual Result<std::optional<std::string>> receive() = 0;
};

// The starting process's end before the started one has come. Windows: a named pipe
// "\\.\pipe\kelvo-<kind>-<random>", first instance only, remote clients refused, open to the current
// user and the Administrators group alone (the started process may run as an administrator's account).
// POSIX: a Unix socket in a fresh folder of mode 0700, both removed when the listener goes.
class peerListener {
 public:
  virtual ~peerListener() = default;
  // What the started process is given to connect to.
  virtual const std::string& name() const = 0;
  // Waits for the process `peer` to connect; a connection from any other process is closed and the
  // wait goes on. Gives up with an error once `giveUp` (asked a few times a second) says so.
  virtual Result<std::unique_ptr<peerConnection>> accept(std::uint32_t peer, const std::function<bool()>& giveUp) = 0;
};

// `kind` names the connection's purpose in the pipe's or folder's name (letters and "-" only).
Result<std::unique_ptr<peerListener>> listenForPeer(std::string_view kind, std::size_t lineLimit);

// The started process's end: connects to the listener `name` of the same `kind` and keeps the
// connection only when the process listening there is the one that started this process.
Result<std::unique_ptr<peerConnection>> connectToParent(const std::string& name, std::string_view kind,
                                                        std::size_t lineLimit);

// The process that started this one; nullopt when it cannot be told.
std::optional<std::uint32_t> parentProcessID();

}  // namespace kelvo
