// An open POSIX file descriptor, closed when its owner goes (for the POSIX bodies only).
#pragma once

#include <unistd.h>

namespace kelvo {

class fileDescriptor {
 public:
  explicit fileDescriptor(int fd) : fd_(fd) {}
  ~fileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over; this owner no longer closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting the close's failure (a deferred write error shows up here).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace kelvo
