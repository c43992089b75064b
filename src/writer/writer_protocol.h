// The messages between the tray and its disk writer: one JSON object a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "writer/disk_vocabulary.h"

namespace kelvo {

enum class writerMessageType {
  ready,     // writer: the checks passed; waiting for the image
  progress,  // writer: where the current phase stands
  end,       // writer: the outcome, then the writer exits
  write,     // tray: the image is complete in the cache, and these are its bytes' digest; write it
  cancel,    // tray: stop between pieces
  check,     // tray: a kept image is at the job's name; check it against the job's checksum while the tray does
  checked,   // writer: the kept image has the job's checksum (ok), held for the write; or not, let go (message)
};

struct writerMessage {
  writerMessageType type = writerMessageType::ready;
  diskStep phase = diskStep::writing;  // progress: sent as "writing" or "validating" (the read-back)
  int percent = 0;
  std::int64_t bytesDone = 0;             // of the current phase
  std::int64_t bytesTotal = 0;            // of the current phase
  bool ok = false;                        // end: success; checked: the kept image is the job's
  std::string text;                       // end: the final text the job shows; checked: why it is not
  std::string sha256;                     // write: the SHA-256 the image must have, 64 hexadecimal digits
  std::optional<std::int64_t> imageSize;  // write: the size the image unpacks to, when the job knows it
  bool operator==(const writerMessage&) const = default;
};

// {"type":"progress","phase":"writing","percent":12,"bytes_done":N,"bytes_total":N}, {"type":"end","ok":false,
// "message":"..."}, {"type":"ready"}, {"type":"write","sha256":"...","image_size":N}, {"type":"cancel"},
// {"type":"check"}, {"type":"checked","ok":true,"message":""} (image_size only when known).
std::string encodeWriterMessage(const writerMessage& message);
// A message with no members of its own: ready, cancel, check.
std::string encodeWriterMessage(writerMessageType type);
// Refuses anything but one of those objects with members of the right types.
Result<writerMessage> parseWriterMessage(std::string_view line);

// Whether the text is a SHA-256 in hexadecimal: 64 digits, either letter case.
bool isHexDigest(std::string_view text);

}  // namespace kelvo
