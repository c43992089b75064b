// The writer connection's line framing and texts, the same on every platform.
#include "writer/writer_channel.h"

#include "foundation/format.h"

namespace kelvo {

std::string wrongPeerText(std::string_view expected, std::uint32_t peer, std::uint32_t wanted) {
  return formatText("the other end is process %d, not %s (process %d)", std::int64_t{peer}, expected,
                    std::int64_t{wanted});
}

Result<std::optional<std::string>> takeWriterLine(std::string& buffer) {
  const auto end = buffer.find('\n');
  if ((end == std::string::npos ? buffer.size() : end) > kWriterLineLimit)
    return fail("receive: a line longer than the limit");
  if (end == std::string::npos) return std::optional<std::string>();
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 1);
  return std::optional<std::string>(std::move(line));
}

}  // namespace kelvo
