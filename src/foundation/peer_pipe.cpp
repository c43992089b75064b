// The peer connection's line framing, the same on every platform.
#include "foundation/peer_pipe.h"

namespace kelvo {

Result<std::optional<std::string>> takeLine(std::string& buffer, std::size_t limit) {
  const auto end = buffer.find('\n');
  if ((end == std::string::npos ? buffer.size() : end) > limit) return fail("receive: a line longer than the limit");
  if (end == std::string::npos) return std::optional<std::string>();
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 1);
  return std::optional<std::string>(std::move(line));
}

}  // namespace kelvo
