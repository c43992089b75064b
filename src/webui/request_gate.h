// Serving HTTP on the loopback listener within fixed bounds: open connections, the size of request
// lines, heads and bodies, the time to send them, and the workers that answer. A request reaches a
// worker only once it has fully arrived, so a slow or idle client never holds a worker.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/error.h"
#include "webui/loopback_socket.h"
#include "webui/request_framing.h"

namespace kelvo {

// One polling thread reads requests until they are complete; a fixed pool of workers answers them.
// A connection the admit function refuses is closed unread as soon as it is accepted; each admitted
// peer holds at most its share of the connection slots and of the buffer (requestLimits).
// Both run until stop(), which the destructor calls.
class requestGate {
 public:
  // The answer's bytes for one complete request (head and body) from the connection with these ports.
  using answerFn = std::function<std::string(std::string_view request, const connectionPorts& ports)>;
  // Which connections may be served at all, and the peer each belongs to (the owners of their other
  // ends). Asked when connections are accepted, before a byte of theirs is read, and again once their
  // request is complete.
  using admitFn = std::function<std::vector<peerCheck>(const std::vector<connectionPorts>& connections)>;

  // Takes `listener` and serves it on threads of its own. `headers` go on every refusal. Fails,
  // closing the listener, when the threads cannot be started.
  static Result<std::unique_ptr<requestGate>> start(socketOwner listener, requestLimits limits, answerFn answer,
                                                    admitFn admit, std::string headers);

  ~requestGate();
  requestGate(const requestGate&) = delete;
  requestGate& operator=(const requestGate&) = delete;

  // Stops accepting, closes the listener and every connection whose request no worker has begun; a
  // request a worker has begun is answered as far as its client takes the answer without waiting.
  // Returns once the polling thread and every worker have ended. Later calls do nothing.
  void stop();

 private:
  class gate;
  explicit requestGate(std::unique_ptr<gate> g);

  std::unique_ptr<gate> gate_;
  std::thread polling_;
};

}  // namespace kelvo
