// The download's cache on POSIX: the account's own folder, files made with O_EXCL and O_NOFOLLOW.
#include "recovery/image_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "foundation/file_descriptor_posix.h"
#include "foundation/format.h"

namespace kelvo {

namespace {

Error osError(std::string_view op, const std::string& path, int code) {
  return errorf("%s %s: %s", op, path, std::generic_category().message(code));
}

}  // namespace

std::string userCacheFolderName() { return std::to_string(::geteuid()); }

Result<cacheFolderFacts> readCacheFolderFacts(const std::string& folder) {
  cacheFolderFacts facts;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return facts;
    return fail(osError("inspect", folder, errno));
  }
  facts.Exists = true;
  facts.IsLink = S_ISLNK(st.st_mode);
  facts.IsDirectory = S_ISDIR(st.st_mode);
  facts.OwnedByUser = st.st_uid == ::geteuid();
  facts.WritableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return facts;
}

Status makePrivateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(osError("create", folder, errno));
  return {};
}

Result<freshFile> freshFile::create(const std::string& path) {
  // O_EXCL with O_CREAT refuses any name already taken, a dangling link included; O_NOFOLLOW says so
  // in the open itself. A FIFO planted at the name is never opened, so it cannot block the download.
  fileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(osError("create", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(osError("inspect", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    (void)::unlink(path.c_str());
    return fail(errorf("create %s: the new file is not a private regular file", path));
  }
  return freshFile(fd.release(), path);
}

freshFile::~freshFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

freshFile::freshFile(freshFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

freshFile& freshFile::operator=(freshFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Status freshFile::writeAll(std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path_, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status freshFile::close() {
  if (handle_ < 0) return {};
  if (::close(static_cast<int>(std::exchange(handle_, -1))) != 0) return fail(osError("close", path_, errno));
  return {};
}

Status removeCacheName(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
  return {};
}

Status moveIntoPlace(const std::string& from, const std::string& to) {
  // rename replaces the name itself: a link or FIFO there goes, what it led to stays as it was.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(osError("rename " + from + " to", to, errno));
  return {};
}

}  // namespace kelvo
