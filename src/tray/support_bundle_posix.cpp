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

Result<std::string> writeNewFile(const std::string& folder, const std::string& stem, const std::string& extension,
                                 std::string_view bytes) {
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? stem + extension : stem + " (" + std::to_string(n) + ")" + extension;
    std::string path = joinPath(folder, name);
    // O_EXCL: a name that exists in any form, a link included, is never opened.
    fileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
        ::unlink(path.c_str());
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
