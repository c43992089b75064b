// Quit requests on POSIX: a FIFO of mode 0600 beside the single-instance lock, read by a thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>

#include "foundation/host.h"
#include "foundation/unique_handle_posix.h"
#include "lifecycle/handover.h"

namespace kelvo {

namespace {

std::string fifoPath(const std::string& name) {
  return joinPath(dataDirectory(), name + "." + std::to_string(::getuid()) + ".quit");
}

class fifoListener final : public quitRequests {
 public:
  fifoListener(std::string path, fileDescriptor fd, std::function<void()> onRequest)
      : path_(std::move(path)), fd_(std::move(fd)), thread_([this, on = std::move(onRequest)] {
          char byte = 0;
          for (;;) {
            ssize_t n = ::read(fd_.get(), &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || byte == 's') return;
            if (byte == 'q') on();
          }
        }) {}
  ~fifoListener() override {
    // The listener holds the FIFO open for writing too, so its own "stop" byte always gets through.
    char stop = 's';
    (void)!::write(fd_.get(), &stop, 1);
    thread_.join();
    fd_.reset();
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  fileDescriptor fd_;
  std::thread thread_;
};

// What was opened is a FIFO of this user's that nobody else may open.
bool ownFifo(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::unique_ptr<quitRequests> listenForQuitRequests(const std::string& name, std::function<void()> onRequest) {
  const std::string path = fifoPath(name);
  std::error_code ec;
  std::filesystem::create_directories(dataDirectory(), ec);
  ::unlink(path.c_str());  // one left by a tray that ended without tidying up
  if (::mkfifo(path.c_str(), 0600) != 0) return nullptr;
  // Whatever another process put at the name between the mkfifo and the open is not followed or used.
  fileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd || !ownFifo(fd.get())) return nullptr;
  // The reading thread waits in read: blocking again once the open could not hang.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return nullptr;
  return std::make_unique<fifoListener>(path, std::move(fd), std::move(onRequest));
}

std::optional<std::string> listenerAccount(const std::string& name) {
  struct stat st{};
  if (::lstat(fifoPath(name).c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  return std::to_string(st.st_uid);
}

std::string thisAccount() { return std::to_string(::getuid()); }

bool requestQuit(const std::string& name) {
  const std::string path = fifoPath(name);
  // Non-blocking: with nobody reading, the open fails at once (ENXIO) instead of waiting.
  const fileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || !ownFifo(fd.get())) return false;
  const char request = 'q';
  return ::write(fd.get(), &request, 1) == 1;
}

}  // namespace kelvo
