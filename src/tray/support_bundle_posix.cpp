// The support bundle's platform parts on POSIX: the data folder, uname, a new file made without following others'
// links.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/host.h"
#include "foundation/unique_handle_posix.h"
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

// `path` as the kernel resolves it, following only the symbolic links that root or this account made
// (/home leading to /var/home, a data folder the user moved and linked): the data folder is this
// account's own, and a link of its own above it is no attack on it. Another account's link on the way
// (one a tray running as root would otherwise follow into a place that account chose) is kept as a name,
// so the folder reached differs and is refused.
std::string throughOwnLinks(const std::string& path) {
  if (!path.starts_with('/')) return path;
  std::vector<std::string> left;  // the components still to walk, the next one last
  auto push = [&left](std::string_view text) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t end = std::min(text.find('/', at), text.size());
      if (end > at) parts.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    left.insert(left.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  std::string done;               // resolved so far, without links; empty for the root
  constexpr int kMostLinks = 40;  // as the kernel's own limit
  int links = 0;
  while (!left.empty()) {
    const std::string part = std::move(left.back());
    left.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      done.resize(done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
      continue;
    }
    const std::string next = done + "/" + part;
    struct stat st{};
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
        links < kMostLinks) {
      char target[4096];
      const ssize_t length = ::readlink(next.c_str(), target, sizeof target);
      if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
        ++links;
        if (target[0] == '/') done.clear();
        push(std::string_view(target, static_cast<std::size_t>(length)));
        continue;
      }
    }
    done = next;
  }
  return done.empty() ? "/" : done;
}

}  // namespace

Result<std::string> writeNewFile(const std::string& folder, const std::string& stem, const std::string& extension,
                                 std::string_view bytes) {
  // The folder is opened once and checked through its descriptor; the file is made relative to that
  // descriptor, so a link put on the folder's path after the check leads nowhere.
  fileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail("open " + folder + ": " + std::generic_category().message(errno));
  if (Status same = checkReachedPath(throughOwnLinks(folder), reachedPathOf(dir.get()), true); !same)
    return fail(same.error());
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
    if (auto closed = fd.close(); !closed) return fail("close " + path + ": " + closed.error().text());
    return path;
  }
  return fail("no free name for " + joinPath(folder, stem + extension));
}

void showFileInFolder(const std::string&) {}

}  // namespace kelvo
