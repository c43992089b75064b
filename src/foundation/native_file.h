// One open file of the system, for reading and writing in place: its openers and what they refuse, what
// the system says about it, the buffers its transfers use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "foundation/error.h"
#include "foundation/native_handle.h"
#include "foundation/unique_handle.h"

namespace kelvo {

// One buffer of this size per transfer, reused for every piece: memory does not grow with the image. Each
// piece is handed to a digest beside the I/O, and every hand-over costs a wake-up: 2 MiB pieces made a
// 1 GiB job about 10 % slower than 4 MiB ones here, which would take a job past 16 MiB above idle.
inline constexpr std::size_t kTransferBufferSize = 3 * 1024 * 1024;

// What the writer learns about an opened image from its handle, and the rules it holds it to: a file
// prepared by another, less privileged process must be the tray's own download and nothing else.
struct imageFacts {
  std::string finalPath;  // the file's path as the system resolves it from the handle: links followed
  bool regular = false;
  std::uint64_t links = 0;             // names of the file (a hard link could name a file its maker cannot read)
  std::optional<std::uint32_t> owner;  // POSIX: the owning uid; Windows: not read (nullopt)
  bool othersMayWrite = false;         // POSIX: group or others may write it
};
struct imageRules {
  std::string cacheFolder;            // the cache folder's own path (finalFolderPath)
  std::optional<std::uint32_t> user;  // POSIX: the uid of the tray served; root is accepted too
};
// A regular file with one name, directly inside the cache folder or one of its subfolders (the per-user
// download folders), owned by the user served or root, and writable by nobody else.
Status checkImage(const imageFacts& facts, const imageRules& rules);

// The folder's own path as the system resolves it (Windows: GetFinalPathNameByHandleW; POSIX: realpath);
// refused when a link or junction anywhere on `folder` leads elsewhere.
Result<std::string> finalFolderPath(const std::string& folder);

// Open files as uniqueHandle owns them (the platform's file handles or descriptors; the bodies close them).
struct nativeFileTraits {
  using handle = nativeFile;
  static handle invalid();
  static bool isValid(handle h);
  static bool close(handle h);
  static Error closeError();
};
using nativeFileOwner = uniqueHandle<nativeFileTraits>;

// One open file or device, closed when the object goes. Error texts read "open PATH: reason".
class ioFile {
 public:
  ioFile() = default;

  // An existing file, for reading.
  static Result<ioFile> openRead(const std::string& path);
  // An ordinary file for reading and writing, created when missing and emptied when present.
  static Result<ioFile> createTruncate(const std::string& path);
  // An existing file-backed disk, for writing and reading back: never created, never truncated.
  static Result<ioFile> openDevice(const std::string& path);
  // An image another process prepared, for reading: its last path element is not followed when it is a
  // link, a FIFO cannot block the open, and it is shut to writers while open on Windows (POSIX has no
  // such mode). What it is must still be judged from imageFacts (checkImage).
  static Result<ioFile> openImage(const std::string& path);
  // A file this process makes now, for writing: never one that was there before (a dangling link
  // included), never reached through a link, and a FIFO at the name cannot block the call. Checked once
  // open to be a regular file with one name (POSIX: this account's too), and removed again when it is
  // not. POSIX: mode 0600; Windows: the folder's inherited rules, and no other writer while it is open.
  // Error texts read "create PATH: reason".
  static Result<ioFile> createFresh(const std::string& path);
  // A handle opened elsewhere (a device opened with flags of its own), owned from now on.
  static ioFile adopt(nativeFileOwner handle, std::string path) { return ioFile(std::move(handle), std::move(path)); }

  // What the system says about the open file itself, whatever name it was opened by.
  Result<imageFacts> readImageFacts() const;

  // Up to buffer.size() bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<char> buffer);
  // Reads until the buffer is full or the file ends; the count read.
  Result<std::size_t> readFull(std::span<char> buffer);
  // All of data at the current position.
  Status writeAll(std::span<const char> data);
  // All of data from offset. The position for read and writeAll is left where it was on POSIX (pwrite) but
  // not on Windows, where a WriteFile placed by an OVERLAPPED offset on a synchronous handle moves the file
  // pointer past what it wrote: a caller that goes on at the position sets it again first (rewind).
  Status writeAllAt(std::int64_t offset, std::span<const char> data);
  // Up to buffer.size() bytes from offset; 0 at the end. As with writeAllAt, the position is kept on POSIX
  // (pread) and moved past the bytes read on Windows (ReadFile with an OVERLAPPED offset).
  Result<std::size_t> readAt(std::int64_t offset, std::span<char> buffer);
  // Lets go of the system's cached copy of the file's pages (written ones pushed down first), so that
  // the next read comes from the disk. Where the system offers no such call, it does nothing.
  Status dropCache();
  // As readAt, past the system's cache of the file where it allows that for this transfer (POSIX: O_DIRECT,
  // for a buffer, offset and length in whole 4096-byte blocks); otherwise as readAt, so a caller that needs
  // the medium's bytes calls dropCache first. Windows: as readAt (the product's disks are opened unbuffered).
  Result<std::size_t> readAtUncached(std::int64_t offset, std::span<char> buffer);
  // Starts writing that range's cached pages to the disk without waiting for them; where the system
  // offers no such call, it does nothing (sync still pushes everything down).
  void beginWriteBack(std::int64_t offset, std::int64_t length);
  // Back to the first byte.
  Status rewind();
  // The file's size; nullopt when it cannot be had.
  std::optional<std::int64_t> size() const;
  // Pushes written data down to the disk.
  Status sync();
  // Closes now (the destructor closes too, ignoring errors); the error of the close, if any.
  Status close();

  bool isOpen() const { return bool(handle_); }
  const std::string& path() const { return path_; }
  // The system's handle, still owned by this object: for the calls the object does not make itself.
  nativeFile native() const { return handle_.get(); }

 private:
  ioFile(nativeFileOwner handle, std::string path) : handle_(std::move(handle)), path_(std::move(path)) {}
  nativeFileOwner handle_;
  std::string path_;
};

// Memory aligned for unbuffered transfers (4096 bytes, a multiple of every logical sector size).
class alignedBuffer {
 public:
  static constexpr std::size_t kAlignment = 4096;
  explicit alignedBuffer(std::size_t size);
  std::span<char> span() const { return {data_, size_}; }
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> storage_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kelvo
