// An open POSIX file descriptor, closed when its owner goes (for the POSIX bodies only).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/error.h"

namespace kelvo {

class fileDescriptor {
 public:
  fileDescriptor() = default;
  // Takes ownership of `fd`, which may be the -1 of a failed open.
  explicit fileDescriptor(int fd) : fd_(fd) {}
  ~fileDescriptor() { reset(); }
  fileDescriptor(fileDescriptor&& o) noexcept : fd_(o.release()) {}
  fileDescriptor& operator=(fileDescriptor&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Hands the descriptor over; this owner no longer closes it.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and owns `fd` from now on.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes now, reporting the close's failure (a deferred write error shows up here) as -1 with errno.
  int close() { return ::close(release()); }

 private:
  int fd_ = -1;
};

// The two ends of a new pipe, both close-on-exec: a program another thread starts meanwhile does not
// inherit them and hold the pipe open.
struct pipeEnds {
  fileDescriptor reading;
  fileDescriptor writing;
};

// Fails with "pipe: " and the system's text.
inline Result<pipeEnds> openPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + std::system_category().message(errno));
  return pipeEnds{fileDescriptor(fds[0]), fileDescriptor(fds[1])};
}

}  // namespace kelvo
