// The tray-writer connection: a peer pipe of kind "writer" whose listener refuses anyone but the writer.
#include "writer/writer_channel.h"

namespace kelvo {

namespace {
constexpr std::string_view kWriterKind = "writer";
}  // namespace

Result<std::unique_ptr<writerListener>> listenForWriter() {
  auto pipe = listenForPeer(kWriterKind, kWriterLineLimit, awaitedPeer{"the disk writer", true});
  if (!pipe) return fail(pipe.error());
  return std::make_unique<writerListener>(std::move(*pipe));
}

Result<std::unique_ptr<writerChannel>> connectToTray(const std::string& name, std::uint32_t tray) {
  return connectToPeer(name, kWriterKind, kWriterLineLimit, tray, "the tray");
}

}  // namespace kelvo
