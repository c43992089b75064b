// Loopback sockets, POSIX body: BSD sockets, poll(), and the owner uid from the kernel's socket diagnostics.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "foundation/unique_handle_posix.h"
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

bool socketTraits::close(handle s) { return descriptorTraits::close(fd(s)); }

Error socketTraits::closeError() { return descriptorTraits::closeError(); }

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

namespace {

// The kernel's row for the socket whose own end is 127.0.0.1:ports.remote and whose other end is
// 127.0.0.1:ports.local (the client's end of a connection to this server), asked of sock_diag by its
// exact addresses and ports; nothing when the kernel knows no such socket or does not answer.
std::optional<tcpOwnerRow> diagnoseClientEnd(int netlink, std::uint32_t sequence, const connectionPorts& ports) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 body;
  } request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump
  request.head.nlmsg_seq = sequence;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(static_cast<std::uint16_t>(ports.remote));
  request.body.id.idiag_dport = htons(static_cast<std::uint16_t>(ports.local));
  request.body.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  request.body.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(netlink, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) return std::nullopt;
    // Only the kernel's own answer to this question counts: another process may send to this socket too.
    if (from.nl_pid != 0) continue;
    const auto got = static_cast<size_t>(n);
    bool ours = false;
    for (size_t at = 0; at + sizeof(nlmsghdr) <= got;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at) break;
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != sequence) continue;
      ours = true;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;  // an error (ENOENT: no such socket) or a reply too short to read
      const auto* r = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (r->idiag_family != AF_INET) return std::nullopt;
      tcpOwnerRow row;
      row.localAddr = ntohl(r->id.idiag_src[0]);
      row.localPort = ntohs(r->id.idiag_sport);
      row.remoteAddr = ntohl(r->id.idiag_dst[0]);
      row.remotePort = ntohs(r->id.idiag_dport);
      row.owner = r->idiag_uid;
      row.state = r->idiag_state == TCP_ESTABLISHED  ? tcpState::established
                  : r->idiag_state == TCP_CLOSE_WAIT ? tcpState::closeWait
                                                     : tcpState::other;
      // TIME_WAIT rows and sockets their process has closed have no inode (and print uid 0).
      row.attached = r->idiag_inode != 0;
      return row;
    }
    if (!ours) continue;  // an old answer to a question given up on
    return std::nullopt;
  }
}

}  // namespace

std::vector<tcpOwnerRow> systemTcpRows(const std::vector<connectionPorts>& connections) {
  std::vector<tcpOwnerRow> rows;
  fileDescriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) return rows;
  // The kernel answers at once; a bound on the wait keeps the server's thread from hanging on it.
  timeval wait{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::uint32_t sequence = 0;
  for (const auto& ports : connections) {
    if (ports.local == 0 || ports.remote == 0) continue;
    if (auto row = diagnoseClientEnd(netlink.get(), ++sequence, ports)) rows.push_back(*row);
  }
  return rows;
}

bool ownerIsCurrentUser(std::uint64_t owner) { return owner == static_cast<std::uint64_t>(::geteuid()); }

}  // namespace kelvo
