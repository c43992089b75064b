// The parts of ioFile that both platform bodies share, and the rules an image is held to.
#include "foundation/native_file.h"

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

Status ioFile::close() {
  if (!handle_) return {};
  if (auto closed = handle_.close(); !closed) return fail(Error::wrap("close " + path_ + ": ", closed.error()));
  return {};
}

}  // namespace kelvo
