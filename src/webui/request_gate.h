// Serving HTTP on the loopback listener within fixed bounds: open connections, the size of request
// lines, heads and bodies, the time to send them, and the workers that answer. A request reaches a
// worker only once it has fully arrived, so a slow or idle client never holds a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "webui/loopback_socket.h"

namespace kelvo {

struct requestLimits {
  std::size_t requestLine = 8 * 1024;
  std::size_t headBytes = 64 * 1024;
  std::size_t headerCount = 100;
  std::size_t body = 1 << 20;
  // The head must arrive within this time of the connection's start, the body within this time of the head.
  std::chrono::milliseconds requestTime{10'000};
  // Connections still sending their request; a new one beyond this is closed at once.
  std::size_t connections = 4096;
  // Request bytes held for all connections together; reading pauses while they are at this mark.
  std::size_t bufferedBytes = 64 << 20;
  std::size_t workers = 6;
  // Complete requests waiting for a worker; one beyond this is answered 503 and closed.
  std::size_t queued = 256;
};

// How the first request in `buffered` is framed: still arriving, complete (its length), or refused
// (a status and a short reason) because it breaks a limit or its length cannot be known.
struct requestFrame {
  enum class state { incomplete, complete, refused };
  state is = state::incomplete;
  std::size_t headLength = 0;  // once the head has arrived
  std::size_t length = 0;      // complete: head and body
  bool expectsContinue = false;
  int status = 0;
  std::string reason;
};
requestFrame frameRequest(std::string_view buffered, const requestLimits& limits);

// A complete answer for a refusal by the framing step: status line, `headers` (each "Name: value\r\n"),
// a plain-text body with the reason, and Connection: close.
std::string refusalAnswer(int status, std::string_view reason, std::string_view headers);

class requestGate {
 public:
  // The answer's bytes for one complete request (head and body) from the connection with these ports.
  using answerFn = std::function<std::string(std::string_view request, const connectionPorts& ports)>;
  // Which connections with a complete request may be answered at all (the owners of their other ends).
  using admitFn = std::function<std::vector<bool>(const std::vector<connectionPorts>& connections)>;

  // Takes `listener` and serves it for the rest of the process. `headers` go on every refusal.
  // Fails, closing nothing but the listener, when the threads cannot be started.
  static Status serve(socketHandle listener, requestLimits limits, answerFn answer, admitFn admit, std::string headers);
};

}  // namespace kelvo
