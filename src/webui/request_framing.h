// Framing the first request of what a client has sent so far within fixed limits (the size of the
// request line, the head and the body), and the answer that refuses one breaking them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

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
  // One peer's share (the owner of the connections' other ends: a uid, or on Windows a process): its
  // new connections beyond the first mark are closed at once, and reading its connections pauses at
  // the second, so that one peer cannot take every slot or the whole buffer from another. Half of
  // each: another account never gets a slot at all, so the share is what one of this user's
  // processes may hold against another (and, on Linux, what this user may hold in all).
  std::size_t connectionsPerPeer = 2048;
  std::size_t bufferedBytesPerPeer = 32 << 20;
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

// The reason phrase of a refusal's status line: those of 400, 408, 411, 413, 414, 431 and 503, the
// statuses the framing step and the gate refuse with; "Internal Server Error" for any other.
std::string_view refusalStatusText(int status);

// A complete answer for a refusal by the framing step: status line, `headers` (each "Name: value\r\n"),
// a plain-text body with the reason, and Connection: close.
std::string refusalAnswer(int status, std::string_view reason, std::string_view headers);

}  // namespace kelvo
