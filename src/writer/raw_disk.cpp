// The parts of ioFile and the raw disks that both platform bodies share; the file-backed disk.
#include "writer/raw_disk.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "foundation/format.h"
#include "foundation/host.h"

namespace kelvo {

Status checkImage(const imageFacts& facts, const imageRules& rules) {
  auto refuse = [&](std::string_view why) {
    return fail(errorf("the disk writer refuses the image %s: %s", facts.finalPath, why));
  };
  // Where the handle really leads comes first: a link out of the cache is refused whatever it leads to.
  std::filesystem::path cache = fsPath(rules.cacheFolder);
  if (!cache.has_filename()) cache = cache.parent_path();  // a trailing separator
  const std::filesystem::path folder = fsPath(facts.finalPath).parent_path();
  if (rules.cacheFolder.empty() || (folder != cache && folder.parent_path() != cache))
    return refuse(formatText("it must be a file in the recovery cache folder %s", rules.cacheFolder));
  if (!facts.regular) return refuse("not a regular file");
  if (facts.links != 1) return refuse("the file has more than one name");
  // Root's files are the administrator's own; anyone else's could be changed by its owner while it is read.
  if (facts.owner && *facts.owner != 0 && (!rules.user || *facts.owner != *rules.user))
    return refuse("the file belongs to another account");
  if (facts.othersMayWrite) return refuse("other accounts may change the file");
  return {};
}

ioFile::ioFile(ioFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

ioFile& ioFile::operator=(ioFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

ioFile::~ioFile() { (void)close(); }

Result<std::size_t> ioFile::readFull(std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = read(buffer.subspan(filled));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

alignedBuffer::alignedBuffer(std::size_t size) : storage_(new char[size + kAlignment]), size_(size) {
  void* p = storage_.get();
  std::size_t space = size + kAlignment;
  data_ = static_cast<char*>(std::align(kAlignment, size, p, space));
}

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
