// What comes over the writer's connection from the other end: framed into lines, each read or refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "writer/writer_channel.h"
#include "writer/writer_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string buffer(reinterpret_cast<const char*>(data), size);
  for (;;) {
    auto line = kelvo::takeLine(buffer, kelvo::kWriterLineLimit);
    if (!line || !*line) break;
    FUZZ_CHECK((*line)->size() <= kelvo::kWriterLineLimit && (*line)->find('\n') == std::string::npos);
    auto message = kelvo::parseWriterMessage(**line);
    if (!message) continue;
    if (message->type == kelvo::writerMessageType::write) FUZZ_CHECK(kelvo::isSha256Hex(message->sha256));
    if (message->type == kelvo::writerMessageType::progress)
      FUZZ_CHECK(message->percent >= 0 && message->percent <= 100 && message->bytesDone >= 0);
    // Written out again, a message reads back as itself.
    auto again = kelvo::parseWriterMessage(kelvo::encodeWriterMessage(*message));
    FUZZ_CHECK(again.has_value() && *again == *message);
  }
  return 0;
}
