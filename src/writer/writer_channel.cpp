// The writer connection's line framing, the same on every platform.
#include "writer/writer_channel.h"

namespace kelvo {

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
