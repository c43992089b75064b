// One open file of the system, POSIX body.
#include "foundation/native_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/system_codes_posix.h"
#include "foundation/unique_handle_posix.h"

namespace kelvo {

namespace {

// The error number is kept as the code Windows gives for the same fault: what the user is told to do next
// is chosen by it (disk_errors.h).
Error sysError(const char* op, const std::string& path, int err) {
  return Error(formatText("%s %s: %s", op, path, std::strerror(err)), windowsCodeOfErrno(err));
}

// A descriptor for an ioFile, which closes it; a failure reads "OP PATH: reason".
Result<int> openWith(const std::string& path, int flags, mode_t mode, const char* op = "open") {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(sysError(op, path, errno));
  return fd;
}

}  // namespace

nativeFile nativeFileTraits::invalid() { return descriptorTraits::invalid(); }
bool nativeFileTraits::isValid(nativeFile h) { return descriptorTraits::isValid(h); }
bool nativeFileTraits::close(nativeFile h) { return descriptorTraits::close(h); }
Error nativeFileTraits::closeError() { return descriptorTraits::closeError(); }

// ioFile's private constructor is reached through these three.
Result<ioFile> ioFile::openRead(const std::string& path) {
  auto fd = openWith(path, O_RDONLY, 0);
  if (!fd) return fail(fd.error());
  return ioFile(nativeFileOwner(*fd), path);
}

Result<ioFile> ioFile::createTruncate(const std::string& path) {
  auto fd = openWith(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fail(fd.error());
  return ioFile(nativeFileOwner(*fd), path);
}

Result<ioFile> ioFile::openDevice(const std::string& path) {
  // The Linux build writes only to file-backed disks: no link is followed, a FIFO cannot block the
  // open, and anything but a regular file (a real block device above all) is refused.
  // Read access too: what was written is read back to be verified.
  auto fd = openWith(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!fd) return fail(fd.error());
  ioFile file(nativeFileOwner(*fd), path);
  struct stat st{};
  if (::fstat(*fd, &st) != 0) return std::unexpected(sysError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(errorf("open %s: not a file-backed disk", path));
  int flags = ::fcntl(*fd, F_GETFL);
  if (flags >= 0) ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Result<ioFile> ioFile::openImage(const std::string& path) {
  auto fd = openWith(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!fd) return fail(fd.error());
  ioFile file(nativeFileOwner(*fd), path);
  int flags = ::fcntl(*fd, F_GETFL);
  if (flags >= 0) ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Result<ioFile> ioFile::createFresh(const std::string& path) {
  // O_EXCL with O_CREAT refuses any name already taken, a dangling link included; O_NOFOLLOW says so
  // in the open itself. A FIFO planted at the name is never opened, so it cannot block the call.
  auto fd = openWith(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, "create");
  if (!fd) return fail(fd.error());
  ioFile file(nativeFileOwner(*fd), path);
  struct stat st{};
  if (::fstat(*fd, &st) != 0) return std::unexpected(sysError("inspect", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    (void)::unlink(path.c_str());
    return std::unexpected(errorf("create %s: the new file is not a private regular file", path));
  }
  return file;
}

Result<imageFacts> ioFile::readImageFacts() const {
  const int fd = handle_.get();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(sysError("open", path_, errno));
  imageFacts facts;
  // The kernel's own name for what the descriptor holds, whatever links the name it was opened by went through.
  std::error_code ec;
  auto final = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::unexpected(errorf("open %s: its own path cannot be read: %s", path_, ec.message()));
  facts.finalPath = final.string();
  facts.regular = S_ISREG(st.st_mode);
  facts.links = static_cast<std::uint64_t>(st.st_nlink);
  facts.owner = static_cast<std::uint32_t>(st.st_uid);
  facts.othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return facts;
}

Result<std::string> finalFolderPath(const std::string& folder) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(sysError("open", folder, errno));
  std::filesystem::path given = std::filesystem::path(folder).lexically_normal();
  if (!given.has_filename()) given = given.parent_path();
  if (given != std::filesystem::path(real.get()))
    return std::unexpected(errorf("the folder %s is reached through a link (it leads to %s)", folder, real.get()));
  return std::string(real.get());
}

Status ioFile::rewind() {
  if (::lseek(handle_.get(), 0, SEEK_SET) < 0) return std::unexpected(sysError("seek", path_, errno));
  return {};
}

Result<std::size_t> ioFile::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(handle_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(sysError("read", path_, errno));
  }
}

Status ioFile::writeAll(std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(handle_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", path_, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status ioFile::writeAllAt(std::int64_t offset, std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(handle_.get(), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", path_, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

Result<std::size_t> ioFile::readAt(std::int64_t offset, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::pread(handle_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(sysError("read", path_, errno));
  }
}

Status ioFile::dropCache() {
  const int fd = handle_.get();
  // Only clean pages can be dropped, so the data goes down first.
  if (::fdatasync(fd) != 0) return std::unexpected(sysError("sync", path_, errno));
  if (int err = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); err != 0)
    return std::unexpected(sysError("drop cache of", path_, err));
  return {};
}

Result<std::size_t> ioFile::readAtUncached(std::int64_t offset, std::span<char> buffer) {
  constexpr std::uintptr_t kBlock = 4096;
  const int fd = handle_.get();
  if (offset % static_cast<std::int64_t>(kBlock) != 0 || buffer.size() % kBlock != 0 ||
      reinterpret_cast<std::uintptr_t>(buffer.data()) % kBlock != 0)
    return readAt(offset, buffer);
  const int flags = ::fcntl(fd, F_GETFL);
  // A file system without direct transfers (an older tmpfs) refuses the flag or the read: read as usual then.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return readAt(offset, buffer);
  ssize_t n;
  do {
    n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  (void)::fcntl(fd, F_SETFL, flags);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (err == EINVAL) return readAt(offset, buffer);
  return std::unexpected(sysError("read", path_, err));
}

void ioFile::beginWriteBack(std::int64_t offset, std::int64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  // Only a hint: an error here leaves the pages for sync, which reports it.
  (void)::sync_file_range(handle_.get(), offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

std::optional<std::int64_t> ioFile::size() const {
  struct stat st{};
  if (::fstat(handle_.get(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

Status ioFile::sync() {
  if (::fsync(handle_.get()) != 0) return std::unexpected(sysError("sync", path_, errno));
  return {};
}

}  // namespace kelvo
