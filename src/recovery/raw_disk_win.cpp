// Files and raw disk devices, Windows body.
#include "foundation/format.h"
#include "foundation/wide_text.h"
#include "recovery/raw_disk.h"

namespace kelvo {

namespace {

HANDLE native(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

Error sysError(const char* op, const std::string& path, DWORD code) {
  return errorf("%s %s: %s", op, path, systemErrorText(code));
}

Result<std::intptr_t> openWith(const std::string& path, DWORD access, DWORD disposition) {
  HANDLE h = CreateFileW(toWide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(sysError("open", path, GetLastError()));
  return reinterpret_cast<std::intptr_t>(h);
}

}  // namespace

Result<ioFile> ioFile::openRead(const std::string& path) {
  auto h = openWith(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) return std::unexpected(h.error());
  return ioFile(*h, path);
}

Result<ioFile> ioFile::createTruncate(const std::string& path) {
  auto h = openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  if (!h) return std::unexpected(h.error());
  return ioFile(*h, path);
}

Result<ioFile> ioFile::openDevice(const std::string& path) {
  // OPEN_EXISTING: a device is never created, and nothing is truncated.
  auto h = openWith(path, GENERIC_WRITE, OPEN_EXISTING);
  if (!h) return std::unexpected(h.error());
  return ioFile(*h, path);
}

Result<std::size_t> ioFile::read(std::span<char> buffer) {
  DWORD want = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  DWORD got = 0;
  if (!ReadFile(native(handle_), buffer.data(), want, &got, nullptr)) {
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
    if (!WriteFile(native(handle_), data.data(), want, &done, nullptr))
      return std::unexpected(sysError("write", path_, GetLastError()));
    if (done == 0) return std::unexpected(errorf("write %s: nothing written", path_));
    data = data.subspan(done);
  }
  return {};
}

std::optional<std::int64_t> ioFile::size() const {
  LARGE_INTEGER n{};
  if (!GetFileSizeEx(native(handle_), &n)) return std::nullopt;
  return static_cast<std::int64_t>(n.QuadPart);
}

Status ioFile::sync() {
  if (!FlushFileBuffers(native(handle_))) return std::unexpected(sysError("sync", path_, GetLastError()));
  return {};
}

Status ioFile::close() {
  if (handle_ == -1) return {};
  HANDLE h = native(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) return std::unexpected(sysError("close", path_, GetLastError()));
  return {};
}

std::string physicalDrivePath(std::int64_t disk) { return formatText("\\\\.\\PhysicalDrive%d", disk); }

}  // namespace kelvo
