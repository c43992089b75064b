// The file-backed disk: a regular file standing in for a raw disk.
#include "writer/raw_disk.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "foundation/format.h"
#include "foundation/host.h"

namespace kelvo {

namespace {

// A regular file behaving as a disk of fixed length; strict about sectors when its sector size is above 1.
class fileDisk final : public rawDisk {
 public:
  fileDisk(ioFile file, std::uint32_t sector, std::int64_t length)
      : file_(std::move(file)), sector_(sector), length_(length) {}

  std::uint32_t sectorSize() const override { return sector_; }
  std::int64_t length() const override { return length_; }

  Status writeAt(std::int64_t offset, std::span<const char> data) override {
    // Windows answers a partial sector on a raw disk with ERROR_INVALID_PARAMETER; so does this disk.
    if (offset < 0 || offset % sector_ != 0 || data.size() % sector_ != 0)
      return std::unexpected(errorf("write %s: The parameter is incorrect.", path()));
    if (offset + static_cast<std::int64_t>(data.size()) > length_)
      return std::unexpected(errorf("write %s: past the end of the disk (%d bytes)", path(), length_));
    if (auto ok = file_.writeAllAt(offset, data); !ok) return ok;
    // A raw disk opened write-through takes each piece down as it comes; this one starts sending it to the
    // disk at once too, and flush waits for the rest.
    file_.beginWriteBack(offset, static_cast<std::int64_t>(data.size()));
    dirty_ = true;
    return {};
  }

  Status flush() override { return file_.sync(); }

  Result<std::size_t> readAt(std::int64_t offset, std::span<char> buffer) override {
    if (offset % sector_ != 0 || buffer.size() % sector_ != 0)
      return std::unexpected(errorf("read %s: The parameter is incorrect.", path()));
    if (dirty_) {
      // What was just written must come back from the disk, not from the page cache: pushed down first, and
      // the cache let go of for the reads the system will not take past it (parts of a block).
      if (auto ok = file_.dropCache(); !ok) return fail(ok.error());
      dirty_ = false;
    }
    if (offset >= length_) return std::size_t{0};
    auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), length_ - offset));
    return file_.readAtUncached(offset, buffer.first(want));
  }

  Status close() override { return file_.close(); }

 private:
  const std::string& path() const { return file_.path(); }
  ioFile file_;
  std::uint32_t sector_;
  std::int64_t length_;
  bool dirty_ = false;
};

}  // namespace

Result<std::unique_ptr<rawDisk>> openFileDisk(const std::string& path, std::uint32_t sectorSize) {
  auto file = ioFile::openDevice(path);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(errorf("open %s: the size of the disk cannot be read", path));
  return std::make_unique<fileDisk>(std::move(*file), std::max<std::uint32_t>(sectorSize, 1), *size);
}

}  // namespace kelvo
