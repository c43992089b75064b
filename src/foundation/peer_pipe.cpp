// The peer connection's line framing, texts and parent check, the same on every platform.
#include "foundation/peer_pipe.h"

#include "foundation/format.h"

namespace kelvo {

// The limit counts the bytes before the "\n": with a limit of 5, "hello\n" gives "hello", while
// "hello!" fails at once, before its "\n" has come. An endless line therefore cannot grow the
// buffer without bound. Bytes after the "\n" stay for the next call.
Result<std::optional<std::string>> takeLine(std::string& buffer, std::size_t limit) {
  const auto end = buffer.find('\n');
  if ((end == std::string::npos ? buffer.size() : end) > limit) return fail("receive: a line longer than the limit");
  if (end == std::string::npos) return std::optional<std::string>();
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 1);
  return std::optional<std::string>(std::move(line));
}

std::string wrongPeerText(std::string_view expected, std::uint32_t peer, std::uint32_t wanted) {
  return formatText("the other end is process %d, not %s (process %d)", std::int64_t{peer}, expected,
                    std::int64_t{wanted});
}

Result<std::unique_ptr<peerConnection>> connectToParent(const std::string& name, std::string_view kind,
                                                        std::size_t lineLimit) {
  // Asked anew at each call: once the parent has gone, this fails before any connection is tried.
  const auto parent = parentProcessID();
  if (!parent) return fail(errorf("connect to %s: the process that started this one has gone", name));
  return connectToPeer(name, kind, lineLimit, *parent, "the process that started this one");
}

}  // namespace kelvo
