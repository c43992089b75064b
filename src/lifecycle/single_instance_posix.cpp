// One tray per user on POSIX: an exclusive flock on a per-user file in the data directory.
#include "lifecycle/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/host.h"
#include "foundation/unique_handle_posix.h"

namespace kelvo {

struct singleInstance::handle {
  fileDescriptor fd;  // closing releases the lock
};

singleInstance::singleInstance(const std::string& name) : handle_(std::make_unique<handle>()) {
  const std::string folder = dataDirectory();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The user id in the name keeps other users' trays apart.
  const std::string path = joinPath(folder, name + "." + std::to_string(::getuid()) + ".lock");
  // Never through a link, and only a plain file of this user's that nobody else may open: a lock another
  // account made for this name would let that account decide whether this tray starts.
  handle_->fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!handle_->fd) return;
  struct stat st{};
  if (::fstat(handle_->fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0 || st.st_nlink != 1) {
    handle_->fd.reset();
    return;
  }
  int rc;
  do {
    rc = ::flock(handle_->fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) first_ = false;
}

singleInstance::~singleInstance() = default;

}  // namespace kelvo
