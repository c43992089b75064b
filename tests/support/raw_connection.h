// A raw TCP connection to a loopback server for a test: any bytes out, whatever comes back.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::testing {

// A TCP connection that sends whatever bytes it is given (httplib's own socket helpers, so the
// same code runs on both targets).
class rawConnection {
 public:
  explicit rawConnection(int port) {
    httplib::Error error = httplib::Error::Success;
    sock_ = httplib::detail::create_client_socket("127.0.0.1", "", port, AF_INET, true, false, nullptr, 5, 0, 30, 0, 30,
                                                  0, "", error);
  }
  ~rawConnection() {
    if (open()) httplib::detail::close_socket(sock_);
  }
  rawConnection(const rawConnection&) = delete;
  rawConnection& operator=(const rawConnection&) = delete;

  bool open() const { return sock_ != INVALID_SOCKET; }
  // False once the server has closed the connection.
  bool send(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(sock_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 16)), 0);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the sending side (SHUT_WR and SD_SEND are both 1). The server reads that as the client
  // gone and answers nothing more, so it is only for requests whose answer does not matter.
  void finishSending() { ::shutdown(sock_, 1); }
  // What the server answers: waits up to 15 s for the first bytes (a server that waits for the rest
  // of a request gives up after its own read time limit), then reads until it closes or goes quiet.
  std::string answer() {
    std::string out;
    char buf[16384];
    for (int waitMs = 15000; readable(waitMs); waitMs = 300) {
      auto n = ::recv(sock_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whether the server closes the connection within waitMs without sending anything.
  bool closedUnanswered(int waitMs) {
    char c;
    return readable(waitMs) && ::recv(sock_, &c, 1, 0) <= 0;
  }

 private:
  bool readable(int waitMs) { return httplib::detail::select_read(sock_, waitMs / 1000, (waitMs % 1000) * 1000) > 0; }
  socket_t sock_ = INVALID_SOCKET;  // httplib's socket type, global
};

}  // namespace kelvo::testing
