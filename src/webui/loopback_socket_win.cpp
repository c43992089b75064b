// Loopback sockets, Windows body: Winsock with WSAPoll, SO_EXCLUSIVEADDRUSE, and the owning process
// of a connection from GetExtendedTcpTable, compared by its token's user SID.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>
#include <iphlpapi.h>

#include <mutex>

#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"
#include "webui/loopback_socket.h"

namespace kelvo {

namespace {

SOCKET sock(socketHandle s) { return static_cast<SOCKET>(s); }

// INVALID_SOCKET, what WSASocketW and accept fail with, is kNoSocket: an owner of it holds nothing.
static_assert(static_cast<socketHandle>(INVALID_SOCKET) == kNoSocket);

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

long ioResult(int n) {
  if (n != SOCKET_ERROR) return n;
  int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR ? -1 : -2;
}

void setNonBlocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

// The user SID of a process's primary token, as bytes; empty when it cannot be read.
std::string tokenUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  const kernelHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::string buf(size, '\0');
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  if (!IsValidSid(user->User.Sid)) return {};
  DWORD len = GetLengthSid(user->User.Sid);
  return std::string(static_cast<const char*>(user->User.Sid), len);
}

}  // namespace

Result<socketOwner> listenExclusive(const std::string& host, int& port) {
  startWinsock();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return fail("listen tcp " + host + ":0: not an IPv4 address");
  socketOwner owned(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  const SOCKET s = sock(owned.get());
  if (s == INVALID_SOCKET) return fail("listen tcp " + host + ":0: " + systemErrorText(WSAGetLastError()));
  // Exclusive use, set before bind and without SO_REUSEADDR (the two together make bind fail):
  // no other socket, however privileged, may bind this address and port while we listen.
  BOOL on = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0 ||
      bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, SOMAXCONN) != 0)
    return fail("listen tcp " + host + ":0: " + systemErrorText(WSAGetLastError()));
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  setNonBlocking(s);
  return owned;
}

Result<socketOwner> openWakeSocket() {
  startWinsock();
  socketOwner owned(
      WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  const SOCKET s = sock(owned.get());
  if (s == INVALID_SOCKET) return fail("wake socket: " + systemErrorText(WSAGetLastError()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("wake socket: " + systemErrorText(WSAGetLastError()));
  setNonBlocking(s);
  return owned;
}

socketOwner acceptConnection(socketHandle listener) {
  socketOwner owned(accept(sock(listener), nullptr, nullptr));
  const SOCKET c = sock(owned.get());
  if (c == INVALID_SOCKET) return {};
  // A SOCKET is a kernel handle: SetHandleInformation takes it as one.
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);  // NOLINT(performance-no-int-to-ptr)
  setNonBlocking(c);
  BOOL on = TRUE;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return owned;
}

connectionPorts portsOf(socketHandle s) {
  connectionPorts ports;
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(sock(s), reinterpret_cast<sockaddr*>(&addr), &len) == 0) ports.local = ntohs(addr.sin_port);
  len = sizeof addr;
  if (getpeername(sock(s), reinterpret_cast<sockaddr*>(&addr), &len) == 0) ports.remote = ntohs(addr.sin_port);
  return ports;
}

long receiveSome(socketHandle s, char* buf, std::size_t size) {
  return ioResult(recv(sock(s), buf, static_cast<int>(size), 0));
}

long sendSome(socketHandle s, const char* buf, std::size_t size) {
  return ioResult(send(sock(s), buf, static_cast<int>(size), 0));
}

void shutdownSending(socketHandle s) { shutdown(sock(s), SD_SEND); }

bool socketTraits::close(handle s) { return closesocket(sock(s)) == 0; }

Error socketTraits::closeError() {
  const int code = WSAGetLastError();
  return Error(systemErrorText(static_cast<DWORD>(code)), static_cast<std::uint32_t>(code));
}

bool pollSockets(std::vector<pollEntry>& entries, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // An entry that asks for nothing is left out (a negative socket), as WSAPoll requires at least
    // one event flag per entry; and it refuses flags it does not support (POLLPRI).
    const bool wanted = entries[i].wantRead || entries[i].wantWrite;
    fds[i].fd = wanted ? sock(entries[i].socket) : INVALID_SOCKET;
    fds[i].events =
        static_cast<short>((entries[i].wantRead ? POLLRDNORM : 0) | (entries[i].wantWrite ? POLLWRNORM : 0));
  }
  int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(timeout.count()));
  if (n == SOCKET_ERROR) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].readable = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    entries[i].writable = (fds[i].revents & (POLLWRNORM | POLLERR)) != 0;
  }
  return true;
}

void raiseDescriptorLimit() {}

std::vector<tcpOwnerRow> systemTcpRows(const std::vector<connectionPorts>& /*connections*/) {
  // Windows gives the whole table only; the portable part picks the rows of the connections asked about.
  std::vector<tcpOwnerRow> rows;
  DWORD size = 0;
  std::string buf;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between the size query and the read: ask again a few times.
  for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
    buf.resize(size + 4096);
    size = static_cast<DWORD>(buf.size());
    rc = GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR) return rows;
  auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = table->table[i];
    tcpOwnerRow row;
    row.localAddr = ntohl(r.dwLocalAddr);
    row.localPort = ntohs(static_cast<u_short>(r.dwLocalPort));
    row.remoteAddr = ntohl(r.dwRemoteAddr);
    row.remotePort = ntohs(static_cast<u_short>(r.dwRemotePort));
    row.owner = r.dwOwningPid;
    row.state = r.dwState == MIB_TCP_STATE_ESTAB        ? tcpState::established
                : r.dwState == MIB_TCP_STATE_CLOSE_WAIT ? tcpState::closeWait
                                                        : tcpState::other;
    // TIME_WAIT rows, whose socket is gone, name process 0.
    row.attached = r.dwOwningPid != 0;
    rows.push_back(row);
  }
  return rows;
}

bool ownerIsCurrentUser(std::uint64_t owner) {
  if (owner == GetCurrentProcessId()) return true;
  if (owner == 0 || owner > 0xFFFFFFFFu) return false;
  static const std::string self = tokenUser(GetCurrentProcess());
  if (self.empty()) return false;
  const kernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(owner)));
  if (!process) return false;  // a process we may not even query belongs to someone else
  std::string other = tokenUser(process.get());
  return !other.empty() && other == self;
}

}  // namespace kelvo
