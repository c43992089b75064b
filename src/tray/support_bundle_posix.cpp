// The support bundle's platform parts on POSIX: the data folder, uname, a new file made without following links.
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/file_descriptor_posix.h"
#include "foundation/host.h"
#include "tray/support_bundle.h"

namespace kelvo {

Result<std::string> supportBundleFolder() { return dataDirectory(); }

std::string systemDescription() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

namespace {

// The path the kernel gives for an open descriptor, links resolved; empty when it cannot say.
std::string reachedPathOf(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

Result<std::string> writeNewFile(const std::string& folder, const std::string& stem, const std::string& extension,
                                 std::string_view bytes) {
  // The folder is opened once and checked through its descriptor; the file is made relative to that
  // descriptor, so a link put on the folder's path after the check leads nowhere.
  fileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail("open " + folder + ": " + std::generic_category().message(errno));
  if (Status same = checkReachedPath(folder, reachedPathOf(dir.get()), true); !same) return fail(same.error());
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? stem + extension : stem + " (" + std::to_string(n) + ")" + extension;
    std::string path = joinPath(folder, name);
    // O_EXCL: a name that exists in any form, a link included, is never opened.
    fileDescriptor fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return fail("create " + path + ": " + std::generic_category().message(errno));
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t w = ::write(fd.get(), rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        ::unlinkat(dir.get(), name.c_str(), 0);
        return fail("write " + path + ": " + std::generic_category().message(err));
      }
      rest.remove_prefix(static_cast<size_t>(w));
    }
    if (fd.close() != 0) return fail("close " + path + ": " + std::generic_category().message(errno));
    return path;
  }
  return fail("no free name for " + joinPath(folder, stem + extension));
}

void showFileInFolder(const std::string&) {}

}  // namespace kelvo
