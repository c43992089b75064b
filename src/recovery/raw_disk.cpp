// The parts of ioFile that both platform bodies share.
#include "recovery/raw_disk.h"

#include <utility>

namespace kelvo {

ioFile::ioFile(ioFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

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
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

}  // namespace kelvo
