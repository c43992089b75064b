// Another account on the same computer reaches 127.0.0.1 too: its connections are closed unanswered,
// even when it carries a session cookie it has come by. Needs root to act as another user.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "test_support.h"
#include "ui_session.h"
#include "webui/local_server.h"

namespace kelvo {
namespace {

// How the other account's client ends its exchange.
enum class ending {
  // Waits for the answer. Exit 0: closed without an answer; 1: answered.
  awaitAnswer,
  // Sends the request and its end of the connection in one go (corked, so that data and FIN leave
  // together) and closes at once, leaving the client's end without a socket (FIN_WAIT, then
  // TIME_WAIT) by the time the server looks. Exit 0 once sent.
  closeAtOnce,
};

// In a child running as `uid`: connects, sends `request`, and ends as told. Only async-signal-safe
// calls after fork. Exit 2: could not even connect.
int exchangeAs(uid_t uid, int port, const std::string& request, ending how = ending::awaitAnswer) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    if (how == ending::closeAtOnce) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      ::close(fd);
      ::_exit(0);
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) ::_exit(1);  // left hanging counts as served
    char c;
    ::_exit(::recv(fd, &c, 1, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

TEST(OtherUser, ConnectionsOfAnotherAccountAreClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  testing::tempDir data;
  testing::scopedEnv programData{"ProgramData", data.path()};
  testing::scopedEnv path{"PATH", data.path()};
  routeTable routes = {{.path = "/enroll",
                        .handler = [](const webRequest&, webReply& res) { res.setContent("enroll", "text/plain"); },
                        .methods = {"GET"},
                        .page = true}};
  localServer server([](const std::string&) {}, routes);
  server.open("/enroll", "openEnrollUI");
  const std::string host = server.address();
  ASSERT_FALSE(host.empty());
  const int port = testing::listeningPort(server);
  const std::string cookie = testing::enterSession(server);
  ASSERT_FALSE(cookie.empty());
  const std::string request =
      "GET /enroll HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n";

  EXPECT_EQ(exchangeAs(0, port, request), 1) << "this user is served";
  EXPECT_EQ(exchangeAs(65534, port, request), 0) << "another user is not";
  // Nor can it trade a secret handed to this user's browser.
  const std::string address = server.sessionAddress("/enroll");
  const std::string target = address.substr(address.find("/enroll"));
  EXPECT_EQ(exchangeAs(65534, port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"), 0);
  EXPECT_FALSE(testing::tradeSessionAddress(address).empty()) << "the secret is still unspent";

  // Nor by sending it blind and closing at once, so that its end has no socket (and, listed as owned
  // by uid 0, would pass for this root process) by the time the request is complete.
  const std::string blind = server.sessionAddress("/enroll");
  const std::string blindTarget = blind.substr(blind.find("/enroll"));
  const std::string padded =
      "GET " + blindTarget + " HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + std::string(8000, 'p') + "\r\n\r\n";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exchangeAs(65534, port, padded, ending::closeAtOnce), 0);
  ::usleep(300 * 1000);
  EXPECT_FALSE(testing::tradeSessionAddress(blind).empty()) << "another account spent the secret";
}

}  // namespace
}  // namespace kelvo
