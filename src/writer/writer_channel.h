// The private, line-based connection between the tray and the disk writer it starts for a job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/error.h"
#include "foundation/peer_pipe.h"

namespace kelvo {

// A line longer than this ends the connection: neither end ever sends one.
inline constexpr std::size_t kWriterLineLimit = 64 * 1024;

// One end of the connection; peerUser is what the writer checks the image's owner against.
using writerChannel = peerConnection;

// The tray's end before the writer has come: a peer listener of kind "writer". Anything other than the
// writer that connects first fails the wait (wrongPeerText), since it could say whatever a writer says.
class writerListener {
 public:
  explicit writerListener(std::unique_ptr<peerListener> pipe) : pipe_(std::move(pipe)) {}
  // What the writer is given to connect to.
  const std::string& name() const { return pipe_->name(); }
  // Waits for the writer, process `writer` and no other. Gives up with an error once `giveUp` (asked a
  // few times a second) says so.
  Result<std::unique_ptr<writerChannel>> accept(const std::function<bool()>& giveUp, std::uint32_t writer) {
    return pipe_->accept(writer, giveUp);
  }

 private:
  std::unique_ptr<peerListener> pipe_;
};

Result<std::unique_ptr<writerListener>> listenForWriter();

// The writer's end: connects to the listener of that name, which must be held by process `tray`.
Result<std::unique_ptr<writerChannel>> connectToTray(const std::string& name, std::uint32_t tray);

}  // namespace kelvo
