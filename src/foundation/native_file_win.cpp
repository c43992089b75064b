// One open file of the system, Windows body.
#include "foundation/native_file.h"

#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

#include <array>
#include <filesystem>

namespace kelvo {

namespace {

// The code is kept: what the user is told to do next is chosen by it (disk_errors.h).
Error sysError(const char* op, const std::string& path, DWORD code) {
  return Error(formatText("%s %s: %s", op, path, systemErrorText(code)), code);
}

// A synchronous transfer placed at `offset`: on a handle opened without FILE_FLAG_OVERLAPPED the offset
// in OVERLAPPED places the transfer, which completes before the call returns.
OVERLAPPED overlappedAt(std::int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return at;
}

// All of data from offset, in pieces of at most 1 GiB.
Status writeAllAtOffset(HANDLE h, const std::string& path, std::int64_t offset, std::span<const char> data) {
  while (!data.empty()) {
    DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    OVERLAPPED at = overlappedAt(offset);
    DWORD done = 0;
    if (!WriteFile(h, data.data(), want, &done, &at)) return std::unexpected(sysError("write", path, GetLastError()));
    if (done == 0) return std::unexpected(errorf("write %s: nothing written", path));
    data = data.subspan(done);
    offset += done;
  }
  return {};
}

nativeFileOwner handedToFile(fileHandle h) { return nativeFileOwner(h.release()); }

Result<nativeFileOwner> openWith(const std::string& path, DWORD access, DWORD disposition) {
  fileHandle h(CreateFileW(toWide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(sysError("open", path, GetLastError()));
  return handedToFile(std::move(h));
}

}  // namespace

nativeFile nativeFileTraits::invalid() { return fileHandleTraits::invalid(); }
bool nativeFileTraits::isValid(nativeFile h) { return fileHandleTraits::isValid(h); }
bool nativeFileTraits::close(nativeFile h) { return fileHandleTraits::close(h); }
Error nativeFileTraits::closeError() { return fileHandleTraits::closeError(); }

Result<ioFile> ioFile::openRead(const std::string& path) {
  auto h = openWith(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) return fail(h.error());
  return ioFile(std::move(*h), path);
}

Result<ioFile> ioFile::createTruncate(const std::string& path) {
  auto h = openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  if (!h) return fail(h.error());
  return ioFile(std::move(*h), path);
}

Result<ioFile> ioFile::openDevice(const std::string& path) {
  // OPEN_EXISTING: a device is never created, and nothing is truncated. Read access too: what was
  // written is read back to be verified.
  auto h = openWith(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  if (!h) return fail(h.error());
  return ioFile(std::move(*h), path);
}

Result<std::size_t> ioFile::read(std::span<char> buffer) {
  DWORD want = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  DWORD got = 0;
  if (!ReadFile(handle_.get(), buffer.data(), want, &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return std::unexpected(sysError("read", path_, code));
  }
  return static_cast<std::size_t>(got);
}

Status ioFile::writeAll(std::span<const char> data) {
  while (!data.empty()) {
    DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD done = 0;
    if (!WriteFile(handle_.get(), data.data(), want, &done, nullptr))
      return std::unexpected(sysError("write", path_, GetLastError()));
    if (done == 0) return std::unexpected(errorf("write %s: nothing written", path_));
    data = data.subspan(done);
  }
  return {};
}

Status ioFile::writeAllAt(std::int64_t offset, std::span<const char> data) {
  return writeAllAtOffset(handle_.get(), path_, offset, data);
}

Result<std::size_t> ioFile::readAt(std::int64_t offset, std::span<char> buffer) {
  DWORD want = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  OVERLAPPED at = overlappedAt(offset);
  DWORD got = 0;
  if (!ReadFile(handle_.get(), buffer.data(), want, &got, &at)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return std::unexpected(sysError("read", path_, code));
  }
  return static_cast<std::size_t>(got);
}

Result<ioFile> ioFile::openImage(const std::string& path) {
  // Read sharing only, for as long as the handle lives: nobody can change or replace the image meanwhile.
  // A link as the last element is opened rather than followed; readImageFacts then sees it for what it is.
  fileHandle opened(CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!opened) return std::unexpected(sysError("open", path, GetLastError()));
  return ioFile(handedToFile(std::move(opened)), path);
}

Result<ioFile> ioFile::createFresh(const std::string& path) {
  // CREATE_NEW fails on any name already taken, a link included; FILE_FLAG_OPEN_REPARSE_POINT keeps a
  // reparse point from being followed should one appear. No sharing for writers while it is open.
  fileHandle h(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return std::unexpected(sysError("create", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return std::unexpected(sysError("inspect", path, GetLastError()));
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks != 1) {
    h.reset();
    DeleteFileW(toWide(path).c_str());
    return std::unexpected(errorf("create %s: the new file is not a private regular file", path));
  }
  return ioFile(handedToFile(std::move(h)), path);
}

namespace {

// The path the system resolves an open handle to (every link and junction followed), drive letter
// first and without the "\\?\" prefix GetFinalPathNameByHandleW puts in front.
Result<std::string> finalPathOf(HANDLE h, const std::string& name) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(sysError("read the final path of", name, GetLastError()));
    // Too small: n is the size needed, the terminating null included.
    if (n >= path.size()) {
      path.resize(n);
      continue;
    }
    path.resize(n);
    break;
  }
  if (path.starts_with(L"\\\\?\\UNC\\")) return toUtf8(L"\\\\" + path.substr(8));
  if (path.starts_with(L"\\\\?\\")) return toUtf8(path.substr(4));
  return toUtf8(path);
}

}  // namespace

Result<imageFacts> ioFile::readImageFacts() const {
  const HANDLE h = handle_.get();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::unexpected(sysError("open", path_, GetLastError()));
  auto final = finalPathOf(h, path_);
  if (!final) return fail(final.error());
  imageFacts facts;
  facts.finalPath = *final;
  facts.regular =
      GetFileType(h) == FILE_TYPE_DISK &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
  facts.links = info.nNumberOfLinks;
  // The owner is not read: the per-user download folder's access list keeps other accounts out, and the
  // share mode of openImage keeps even the owner from changing the file while the writer holds it.
  return facts;
}

Result<std::string> finalFolderPath(const std::string& folder) {
  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS; reading its attributes needs no other right, and
  // every sharing mode leaves the tray's own downloads alone.
  fileHandle h(CreateFileW(toWide(folder).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::unexpected(sysError("open", folder, GetLastError()));
  auto final = finalPathOf(h.get(), folder);
  if (!final) return fail(final.error());
  std::wstring given = fsPath(folder).lexically_normal().make_preferred().wstring();
  if (given.size() > 3 && given.back() == L'\\') given.pop_back();
  const std::wstring real = toWide(*final);
  // File names compare without regard to case, as NTFS looks them up.
  if (CompareStringOrdinal(given.c_str(), static_cast<int>(given.size()), real.c_str(), static_cast<int>(real.size()),
                           TRUE) != CSTR_EQUAL)
    return std::unexpected(errorf("the folder %s is reached through a link (it leads to %s)", folder, *final));
  return *final;
}

Status ioFile::rewind() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(handle_.get(), zero, nullptr, FILE_BEGIN))
    return std::unexpected(sysError("seek", path_, GetLastError()));
  return {};
}

Status ioFile::dropCache() {
  // Windows has no call that evicts one file's cached pages; the product's disks are opened unbuffered
  // instead (openPhysicalDisk). The data is pushed down all the same.
  return sync();
}

Result<std::size_t> ioFile::readAtUncached(std::int64_t offset, std::span<char> buffer) {
  return readAt(offset, buffer);
}

void ioFile::beginWriteBack(std::int64_t, std::int64_t) {
  // Windows has no call that starts one range's write-back; the product's disks are opened write-through.
}

std::optional<std::int64_t> ioFile::size() const {
  LARGE_INTEGER n{};
  if (!GetFileSizeEx(handle_.get(), &n)) return std::nullopt;
  return static_cast<std::int64_t>(n.QuadPart);
}

Status ioFile::sync() {
  if (!FlushFileBuffers(handle_.get())) return std::unexpected(sysError("sync", path_, GetLastError()));
  return {};
}

}  // namespace kelvo
