// The private, line-based connection between the tray and the disk writer it starts for a job.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kelvo {

// A line longer than this ends the connection: neither end ever sends one.
inline constexpr std::size_t kWriterLineLimit = 64 * 1024;

// The first whole line of `buffer`, taken out without its "\n"; nullopt while none is whole. A line
// longer than kWriterLineLimit, whole or not yet, is an error.
Result<std::optional<std::string>> takeWriterLine(std::string& buffer);

// One end of the connection. send may be called while another thread waits in receive.
class writerChannel {
 public:
  virtual ~writerChannel() = default;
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

// The text of a connection whose other end is not the process it must be.
std::string wrongPeerText(std::string_view expected, std::uint32_t peer, std::uint32_t wanted);

// The tray's end before the writer has come. Windows: a named pipe "\\.\pipe\kelvo-writer-<random>",
// first instance only, one instance, remote clients refused, open to the current user and the
// Administrators group alone. POSIX: a Unix socket in a fresh folder of mode 0700, both removed when the
// listener goes. Either way a process of the same account could connect first: hence the process check.
class writerListener {
 public:
  virtual ~writerListener() = default;
  // What the writer is given to connect to.
  virtual const std::string& name() const = 0;
  // Waits for the writer, process `writer` and no other: anything else that connects first fails the
  // wait (wrongPeerText), since it could say whatever a writer says. Gives up with an error once
  // `giveUp` (asked a few times a second) says so.
  virtual Result<std::unique_ptr<writerChannel>> accept(const std::function<bool()>& giveUp, std::uint32_t writer) = 0;
};

Result<std::unique_ptr<writerListener>> listenForWriter();

// The writer's end: connects to the listener of that name, which must be held by process `tray`.
Result<std::unique_ptr<writerChannel>> connectToTray(const std::string& name, std::uint32_t tray);

}  // namespace kelvo
