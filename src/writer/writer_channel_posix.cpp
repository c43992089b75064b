// The tray-writer connection, POSIX body: a Unix socket inside a private folder of mode 0700.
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

#include "foundation/file_descriptor_posix.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "writer/writer_channel.h"

namespace kelvo {

namespace {

// Carries text lines between two local processes over a Unix stream socket, each end checking the
// other's process id before it hands out a channel. The listening side binds a socket in a folder
// of its own and gives out the path as its name; the connecting side gets that name and the
// process id to expect. Both then wrap the connected descriptor in the same channel class, which
// ends each line with a newline and keeps unread bytes between calls. The folder goes with the
// listener, so it must outlive the connecting but not the channel.
Error sysError(const char* what) { return errorf("%s: %s", what, std::system_category().message(errno)); }

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL needs a place too: with the 108 bytes Linux gives sun_path, a path of 107
  // fits and one of 108 is refused.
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

class socketChannel final : public writerChannel {
 public:
  socketChannel(fileDescriptor fd, std::uint32_t peerUser) : fd_(std::move(fd)), peerUser_(peerUser) {}

  Status send(std::string_view line) override {
    std::string data(line);
    data += '\n';
    // Held until the whole line is out, so that lines sent from several threads do not mix when
    // the kernel takes one in parts.
    std::lock_guard lock(sendMu_);
    std::string_view rest = data;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
      // by default end the process.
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
      auto line = takeWriterLine(buffer_);
      // An error or a finished line goes to the caller; an empty optional means more bytes are
      // needed.
      if (!line || *line) return line;
      char piece[4096];
      ssize_t n = ::recv(fd_.get(), piece, sizeof piece, 0);
      if (n == 0) return std::optional<std::string>();
      if (n < 0) {
        if (errno == EINTR) continue;
        // A reset counts as the end of the connection, just like an orderly close, and gives an
        // empty optional.
        if (errno == ECONNRESET) return std::optional<std::string>();
        return fail(sysError("receive"));
      }
      buffer_.append(piece, static_cast<std::size_t>(n));
    }
  }

  // Wakes a receive() blocked in another thread, which then sees the end. The descriptor stays
  // open until the channel goes, so its number cannot be reused under that thread.
  void shutdown() override { ::shutdown(fd_.get(), SHUT_RDWR); }

  std::optional<std::uint32_t> peerUser() const override { return peerUser_; }

 private:
  fileDescriptor fd_;
  std::uint32_t peerUser_;
  std::mutex sendMu_;
  // Bytes received but not yet returned as lines. No lock guards it, so only one thread at a time
  // may call receive().
  std::string buffer_;
};

class socketListener final : public writerListener {
 public:
  socketListener(std::string dir, std::string path, fileDescriptor fd)
      : dir_(std::move(dir)), name_(std::move(path)), fd_(std::move(fd)) {}
  // Removing the socket's name leaves an accepted connection working. The error_code form keeps a
  // failed removal from throwing out of the destructor.
  ~socketListener() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& name() const override { return name_; }

  Result<std::unique_ptr<writerChannel>> accept(const std::function<bool()>& giveUp, std::uint32_t writer) override {
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      // Waits at most 100 ms a turn, so that giveUp is asked even while nobody connects.
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return fail(sysError("wait for the writer"));
      if (r > 0) {
        fileDescriptor c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c) {
          auto peer = peerOf(c.get());
          if (!peer) return std::unexpected(peer.error());
          // A wrong process ends the wait instead of being skipped; its socket closes as c goes.
          if (static_cast<std::uint32_t>(peer->pid) != writer)
            return fail(wrongPeerText("the disk writer", static_cast<std::uint32_t>(peer->pid), writer));
          return std::make_unique<socketChannel>(std::move(c), static_cast<std::uint32_t>(peer->uid));
        }
        // An interrupted call, or a client gone before it was accepted, only leads to another
        // turn.
        if (errno != EINTR && errno != ECONNABORTED) return fail(sysError("accept the writer"));
      }
      // With an empty giveUp the wait has no time limit.
      if (giveUp && giveUp()) return fail("the disk writer did not connect");
    }
  }

 private:
  std::string dir_;
  std::string name_;
  fileDescriptor fd_;
};

}  // namespace

Result<std::unique_ptr<writerListener>> listenForWriter() {
  // mkdtemp makes the folder with mode 0700: only this user can reach the socket inside.
  std::string pattern = joinPath(tempDirectory(), "kelvo-writer-XXXXXX");
  // mkdtemp replaces the X's in place, so from here on pattern is the real folder name.
  if (!::mkdtemp(pattern.data())) return fail(sysError("make the writer's folder"));
  std::string path = joinPath(pattern, "socket");
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
  };
  auto addr = socketAddress(path);
  if (!addr) {
    cleanup();
    return std::unexpected(addr.error());
  }
  fileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    // Taken before cleanup, whose own system calls may overwrite errno.
    Error e = sysError("listen for the writer");
    cleanup();
    return fail(e);
  }
  // From here the listener's destructor removes the folder, in place of cleanup.
  return std::make_unique<socketListener>(pattern, path, std::move(fd));
}

Result<std::unique_ptr<writerChannel>> connectToTray(const std::string& name, std::uint32_t tray) {
  auto addr = socketAddress(name);
  if (!addr) return std::unexpected(addr.error());
  fileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(sysError("socket"));
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(errorf("connect to %s: %s", name, std::system_category().message(errno)));
  auto peer = peerOf(fd.get());
  if (!peer) return std::unexpected(peer.error());
  if (static_cast<std::uint32_t>(peer->pid) != tray)
    return fail(
        errorf("connect to %s: %s", name, wrongPeerText("the tray", static_cast<std::uint32_t>(peer->pid), tray)));
  return std::make_unique<socketChannel>(std::move(fd), static_cast<std::uint32_t>(peer->uid));
}

}  // namespace kelvo
