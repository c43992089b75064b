// Saving a file in one step on POSIX: a new file beside it, fsync, rename over it.
#include "foundation/file_replace.h"
#include "foundation/unique_handle_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

namespace kelvo {

namespace {

std::atomic<bool> gRefuseReplace{false};
std::atomic<unsigned> gTempCounter{0};

Error osError(const char* op, const std::string& path, int code) {
  return Error(std::string(op) + " " + path + ": " + std::generic_category().message(code));
}

// Writes everything; a short write is continued, as one write of the whole content would be.
int writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Status replaceFileContent(const std::string& path, std::string_view content) {
  removeLeftoverTempFiles(path);
  // Process id and counter make the name unique among running savers; a leftover of a killed
  // process that had the same id is skipped.
  std::string temp;
  fileDescriptor fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = tempFileName(path, gTempCounter++);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return fail(osError("create", temp, errno));
  }
  if (!fd) return fail(osError("create", temp, EEXIST));
  auto abandon = [&](Error e) {
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };

  // The replaced file's owner and mode carry over, as they would with an in-place rewrite; where
  // that is not allowed the new file stays the saver's own, mode 0600.
  struct stat old{};
  if (::stat(path.c_str(), &old) == 0) {
    auto ignoreFailure = [](int) {};
    ignoreFailure(::fchown(fd.get(), old.st_uid, old.st_gid));
    ignoreFailure(::fchmod(fd.get(), old.st_mode & 07777));
  }
  if (int err = writeAll(fd.get(), content)) return abandon(osError("write", temp, err));
  if (::fsync(fd.get()) != 0) return abandon(osError("sync", temp, errno));
  if (auto closed = fd.close(); !closed) return abandon(Error("close " + temp + ": " + closed.error().text()));
  if (gRefuseReplace) return abandon(Error("rename " + temp + " " + path + ": refused for testing"));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    return abandon(Error("rename " + temp + " " + path + ": " + std::generic_category().message(err)));
  }
  return {};
}

Status writeFileInPlace(const std::string& path, std::string_view content) {
  fileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail(osError("open", path, errno));
  if (int err = writeAll(fd.get(), content)) return fail(osError("write", path, err));
  if (auto closed = fd.close(); !closed) return fail("close " + path + ": " + closed.error().text());
  return {};
}

void refuseReplaceForTesting(bool refuse) { gRefuseReplace = refuse; }

}  // namespace kelvo
