// The private, line-based connection between the tray and the disk writer it starts for a job.
#pragma once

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
};

// The tray's end before the writer has come. Windows: a named pipe "\\.\pipe\kelvo-writer-<random>",
// first instance only, remote clients refused, open to the current user and the Administrators group
// alone. POSIX: a Unix socket in a fresh folder of mode 0700, both removed when the listener goes.
class writerListener {
 public:
  virtual ~writerListener() = default;
  // What the writer is given to connect to.
  virtual const std::string& name() const = 0;
  // Waits for the writer; gives up with an error once `giveUp` (asked a few times a second) says so.
  virtual Result<std::unique_ptr<writerChannel>> accept(const std::function<bool()>& giveUp) = 0;
};

Result<std::unique_ptr<writerListener>> listenForWriter();

// The writer's end: connects to the listener of that name.
Result<std::unique_ptr<writerChannel>> connectToTray(const std::string& name);

}  // namespace kelvo
