// Loopback sockets, POSIX body: BSD sockets, poll(), and the owner uid from /proc/net/tcp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/file_descriptor_posix.h"
#include "webui/loopback_socket.h"

namespace kelvo {

namespace {

int fd(socketHandle s) { return static_cast<int>(s); }

long ioResult(ssize_t n) {
  if (n >= 0) return static_cast<long>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
  return -2;
}

// The descriptor of a socket made here, owned from now on as a socket.
socketOwner asSocket(fileDescriptor s) { return socketOwner(static_cast<socketHandle>(s.release())); }

}  // namespace

Result<socketOwner> listenExclusive(const std::string& host, int& port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return fail("listen tcp " + host + ":0: not an IPv4 address");
  fileDescriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return fail("listen tcp " + host + ":0: " + std::strerror(errno));
  // No SO_REUSEADDR or SO_REUSEPORT: another process cannot share the port while we hold it.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), SOMAXCONN) != 0)
    return fail("listen tcp " + host + ":0: " + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return asSocket(std::move(s));
}

Result<socketOwner> openWakeSocket() {
  fileDescriptor s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return fail(std::string("wake socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(std::string("wake socket: ") + std::strerror(errno));
  return asSocket(std::move(s));
}

socketOwner acceptConnection(socketHandle listener) {
  fileDescriptor c(::accept4(fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!c) return {};
  int one = 1;
  ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return asSocket(std::move(c));
}

connectionPorts portsOf(socketHandle s) {
  connectionPorts ports;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&addr), &len) == 0) ports.local = ntohs(addr.sin_port);
  len = sizeof addr;
  if (::getpeername(fd(s), reinterpret_cast<sockaddr*>(&addr), &len) == 0) ports.remote = ntohs(addr.sin_port);
  return ports;
}

long receiveSome(socketHandle s, char* buf, std::size_t size) { return ioResult(::recv(fd(s), buf, size, 0)); }

long sendSome(socketHandle s, const char* buf, std::size_t size) {
  return ioResult(::send(fd(s), buf, size, MSG_NOSIGNAL));
}

void shutdownSending(socketHandle s) { ::shutdown(fd(s), SHUT_WR); }

void closeSocket(socketHandle s) { ::close(fd(s)); }

bool pollSockets(std::vector<pollEntry>& entries, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const bool wanted = entries[i].wantRead || entries[i].wantWrite;
    fds[i].fd = wanted ? fd(entries[i].socket) : -1;  // left out, as on Windows
    fds[i].events = static_cast<short>((entries[i].wantRead ? POLLIN : 0) | (entries[i].wantWrite ? POLLOUT : 0));
  }
  int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  if (n < 0) return errno == EINTR;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    entries[i].writable = (fds[i].revents & (POLLOUT | POLLERR)) != 0;
  }
  return true;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::vector<tcpOwnerRow> systemTcpTable() {
  // Lines: "sl local_address rem_address st tx:rx tr:when retrnsmt uid ...", addresses as the
  // kernel's 32-bit value in hex and ports in hex.
  std::vector<tcpOwnerRow> rows;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    char local[64], remote[64];
    unsigned st = 0;
    unsigned long long uid = 0;
    if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %llu", local, remote, &st, &uid) != 4) continue;
    auto split = [](const char* text, std::uint32_t& addr, int& port) {
      unsigned a = 0, p = 0;
      if (std::sscanf(text, "%8x:%4x", &a, &p) != 2) return false;
      addr = ntohl(a);
      port = static_cast<int>(p);
      return true;
    };
    tcpOwnerRow row;
    if (!split(local, row.localAddr, row.localPort) || !split(remote, row.remoteAddr, row.remotePort)) continue;
    row.owner = uid;
    rows.push_back(row);
  }
  return rows;
}

bool ownerIsCurrentUser(std::uint64_t owner) { return owner == static_cast<std::uint64_t>(::geteuid()); }

}  // namespace kelvo
