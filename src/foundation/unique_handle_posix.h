// Owned POSIX file descriptors (uniqueHandle), and a pipe's two ends (for the POSIX bodies only).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "foundation/error.h"
#include "foundation/system_codes_posix.h"
#include "foundation/unique_handle.h"

namespace kelvo {

// Descriptors of files, pipes and sockets: -1, what a failed open returns, is none; so is any negative.
// close is not retried on EINTR: the descriptor is gone either way on Linux.
struct descriptorTraits {
  using handle = int;
  static handle invalid() { return -1; }
  static bool isValid(handle fd) { return fd >= 0; }
  static bool close(handle fd) { return ::close(fd) == 0; }
  static Error closeError() {
    const int err = errno;
    return Error(std::strerror(err), windowsCodeOfErrno(err));
  }
};

using fileDescriptor = uniqueHandle<descriptorTraits>;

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
