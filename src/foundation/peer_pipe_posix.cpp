// The peer connection, POSIX body: a Unix socket inside a private folder of mode 0700; SO_PEERCRED names the peer.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/peer_pipe.h"
#include "foundation/unique_handle_posix.h"

namespace kelvo {

namespace {

// Reads errno, so it must be called before anything else that may change it, a cleanup included.
Error sysError(std::string_view what) { return errorf("%s: %s", what, std::system_category().message(errno)); }

// The path must fit with its terminating null, hence ">=": a path exactly as long as sun_path is
// refused, and the copy takes size() + 1 bytes.
Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(errorf("socket path too long: %s", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Who is at the other end of a connected Unix socket, as the kernel recorded it: the connecting process
// for an accepted socket, the listening one for a connected socket.
Result<ucred> peerOf(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return fail(sysError("the other end's process"));
  return peer;
}

// One connected socket. Sending is guarded by sendMu_, while buffer_ is used by receive alone and
// without a lock: one thread may send while another receives, but two must not receive at once.
class socketConnection final : public peerConnection {
 public:
  socketConnection(fileDescriptor fd, std::size_t limit, std::uint32_t peerUser)
      : fd_(std::move(fd)), limit_(limit), peerUser_(peerUser) {}

  Status send(std::string_view line) override {
    std::string data(line);
    data += '\n';
    // Held for the whole loop, as one line may take several calls; otherwise the pieces of two
    // threads' lines could mix in the stream.
    std::lock_guard lock(sendMu_);
    std::string_view rest = data;
    while (!rest.empty()) {
      // MSG_NOSIGNAL makes a vanished peer an EPIPE error here instead of a SIGPIPE, which by
      // default ends the process.
      ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("send"));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<std::optional<std::string>> receive() override {
    for (;;) {
      // The buffer is asked before the socket, since one recv may bring several lines: after
      // "a\nb\n" this call returns "a" and the next returns "b" without reading.
      auto line = takeLine(buffer_, limit_);
      // An error and a whole line both end the call; only the empty optional goes on to read more.
      if (!line || *line) return line;
      char piece[4096];
      ssize_t n = ::recv(fd_.get(), piece, sizeof piece, 0);
      // An unfinished line is dropped at the end of the stream: "abc" without its "\n" gives
      // nullopt, not "abc".
      if (n == 0) return std::optional<std::string>();
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return std::optional<std::string>();
        return fail(sysError("receive"));
      }
      buffer_.append(piece, static_cast<std::size_t>(n));
    }
  }

  // The descriptor stays open until the object goes: closing it here could let its number be
  // reused while another thread still waits on it.
  void shutdown() override { ::shutdown(fd_.get(), SHUT_RDWR); }

  std::optional<std::uint32_t> peerUser() const override { return peerUser_; }

 private:
  fileDescriptor fd_;
  std::size_t limit_;
  std::uint32_t peerUser_;
  std::mutex sendMu_;
  std::string buffer_;
};

class socketListener final : public peerListener {
 public:
  socketListener(std::string dir, std::string path, fileDescriptor fd, std::size_t limit, const awaitedPeer& awaited)
      : dir_(std::move(dir)),
        name_(std::move(path)),
        fd_(std::move(fd)),
        limit_(limit),
        peerName_(awaited.name),
        refuseOthers_(awaited.refuseOthers) {}
  // The error code overload keeps a failed removal from throwing out of the destructor.
  ~socketListener() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& name() const override { return name_; }

  Result<std::unique_ptr<peerConnection>> accept(std::uint32_t peer, const std::function<bool()>& giveUp) override {
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      // Waits at most 100 ms, so that giveUp gets its turn even when nobody connects.
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return fail(sysError("wait for the connection"));
      if (r > 0) {
        fileDescriptor c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c) {
          auto other = peerOf(c.get());
          if (!other) return fail(other.error());
          const auto pid = static_cast<std::uint32_t>(other->pid);
          if (pid == peer)
            return std::make_unique<socketConnection>(std::move(c), limit_, static_cast<std::uint32_t>(other->uid));
          if (refuseOthers_) return fail(wrongPeerText(peerName_, pid, peer));
          // Another process of this user came first: it is hung up on, and the wait goes on.
        } else if (errno != EINTR && errno != ECONNABORTED) {
          // The two errors let through above are passing ones: a signal, or a caller that left
          // before it was accepted.
          return fail(sysError("accept the connection"));
        }
      }
      // Reached after a wrong peer too, so a run of other processes connecting cannot keep the
      // wait from ending. With an empty giveUp the wait has no time limit.
      if (giveUp && giveUp()) return fail(formatText("%s did not connect", peerName_));
    }
  }

 private:
  std::string dir_;
  std::string name_;
  fileDescriptor fd_;
  std::size_t limit_;
  // A copy, as awaitedPeer holds only a view of the name.
  std::string peerName_;
  bool refuseOthers_;
};

// Shared by listenForPeer, which makes the name, and connectToPeer, which insists on it.
constexpr std::string_view kSocketFile = "socket";

}  // namespace

Result<std::unique_ptr<peerListener>> listenForPeer(std::string_view kind, std::size_t lineLimit,
                                                    const awaitedPeer& awaited) {
  // mkdtemp makes the folder with mode 0700: only this user can reach the socket inside.
  std::string pattern = joinPath(tempDirectory(), "kelvo-" + std::string(kind) + "-XXXXXX");
  // mkdtemp replaces the X's in place, so from here on pattern is the real folder, and the
  // socket's path can be built only after it.
  if (!::mkdtemp(pattern.data())) return fail(sysError("make the connection's folder"));
  std::string path = joinPath(pattern, std::string(kSocketFile));
  // Until the socketListener exists nothing else removes the folder, so each failure below has to
  // call this.
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
  };
  auto addr = socketAddress(path);
  if (!addr) {
    cleanup();
    return fail(addr.error());
  }
  fileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    // Built before cleanup, whose file calls may overwrite errno.
    Error e = sysError("listen for the connection");
    cleanup();
    return fail(e);
  }
  // From here the listener's destructor removes the folder.
  return std::make_unique<socketListener>(pattern, path, std::move(fd), lineLimit, awaited);
}

Result<std::unique_ptr<peerConnection>> connectToPeer(const std::string& name, std::string_view kind,
                                                      std::size_t lineLimit, std::uint32_t listener,
                                                      std::string_view listenerName) {
  // Only a socket of the listener's own making: "<folder>/kelvo-<kind>-XXXXXX/socket".
  const std::filesystem::path path(name);
  // For "/tmp/kelvo-disk-Ab12Cd/socket" this is "kelvo-disk-Ab12Cd", which passes for the kind
  // "disk" but not for "dis", because the prefix compared ends in "-". The test looks at the text
  // alone; who listens there is checked after connecting.
  const std::string folder = path.parent_path().filename().string();
  if (!path.is_absolute() || path.filename() != kSocketFile || !folder.starts_with("kelvo-" + std::string(kind) + "-"))
    return fail(errorf("connect to %s: not a %s connection of this program", name, kind));
  auto addr = socketAddress(name);
  if (!addr) return fail(addr.error());
  fileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(sysError("socket"));
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(errorf("connect to %s: %s", name, std::system_category().message(errno)));
  // Checked before a byte passes either way, so a wrong listener receives nothing from this
  // process.
  auto other = peerOf(fd.get());
  if (!other) return fail(other.error());
  const auto pid = static_cast<std::uint32_t>(other->pid);
  if (pid != listener) return fail(errorf("connect to %s: %s", name, wrongPeerText(listenerName, pid, listener)));
  return std::make_unique<socketConnection>(std::move(fd), lineLimit, static_cast<std::uint32_t>(other->uid));
}

std::optional<std::uint32_t> parentProcessID() {
  const pid_t parent = ::getppid();
  // A parent that has gone leaves this process to init (1) or a subreaper: not the one that started it.
  if (parent <= 1) return std::nullopt;
  return static_cast<std::uint32_t>(parent);
}

}  // namespace kelvo
