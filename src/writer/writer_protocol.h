// What the tray and its disk writer say to each other: the writer's command line, then one JSON object a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "writer/disk_vocabulary.h"

namespace kelvo {

// The first argument that makes the program a disk writer. Not in the option summary: only the tray
// starts it.
inline constexpr const char* kWriterOption = "--recovery-writer";

// The options after it, each followed by its value.
namespace writer_option {
inline constexpr std::string_view kPipe = "--pipe";
inline constexpr std::string_view kTrayProcess = "--tray-process";
inline constexpr std::string_view kDisk = "--disk";
inline constexpr std::string_view kDiskName = "--disk-name";
inline constexpr std::string_view kDiskSize = "--disk-size";
inline constexpr std::string_view kImage = "--image";
inline constexpr std::string_view kChecksum = "--checksum";
}  // namespace writer_option

// What one writer is asked to do.
struct writerRequest {
  std::string pipe;               // the tray's end of the connection
  std::uint32_t trayProcess = 0;  // the tray's process id: the only process the writer talks to
  recoveryDisk disk;              // number, name and size as listed when the job started
  std::string image;              // the cache file the tray downloads into
  // The job's SHA-256 in hexadecimal; empty: none. The tray sends the digest of what it downloaded with
  // its "write" (it starts the writer before the download, so that the approval is asked for while the
  // user is at the page); when the job has a checksum, the two must agree.
  std::string checksum;
  bool operator==(const writerRequest&) const = default;
};

// The writer's arguments after the program name, kWriterOption first.
std::vector<std::string> writerArguments(const writerRequest& request);
// Reads them back; anything missing, repeated, unknown or malformed is refused.
Result<writerRequest> parseWriterArguments(const std::vector<std::string>& args);

// A value's text after `option` among raw arguments; empty when absent.
std::string writerOptionValue(const std::vector<std::string>& args, std::string_view option);
// A count in decimal digits; nullopt for anything else, a negative number among them.
std::optional<std::int64_t> parseWriterCount(std::string_view text);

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

}  // namespace kelvo
