// Writing and reading the tray-writer messages.
#include "writer/writer_protocol.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "foundation/format.h"
#include "foundation/json_depth.h"
#include "foundation/text.h"

namespace kelvo {

namespace {

// Turns the messages and the command line shared by the tray and its writer into text and back,
// refusing on the way in what does not fit. Both directions of a message walk the same two name
// tables, so a type or phase is spelled alike when sent and when read; a type without a row would
// be encoded without "type", which the parser refuses. The command line is built as option and
// value pairs and read back by the same option names. Nothing is kept between calls.
constexpr std::pair<writerMessageType, const char*> kTypes[] = {
    {writerMessageType::ready, "ready"},    {writerMessageType::progress, "progress"},
    {writerMessageType::end, "end"},        {writerMessageType::write, "write"},
    {writerMessageType::cancel, "cancel"},  {writerMessageType::check, "check"},
    {writerMessageType::checked, "checked"}};

// The read-back is "validating" on the wire, as the job shows it.
constexpr std::pair<diskStep, const char*> kPhases[] = {{diskStep::writing, "writing"},
                                                        {diskStep::readingBack, "validating"}};

Error malformed(std::string_view why) { return errorf("malformed message from the other process: %s", why); }

}  // namespace

// Writes only the members that belong to the message's type; values set in other members are
// dropped. The dump has no indentation and JSON escapes line breaks inside strings, so the result
// is one line, without a line ending of its own.
std::string encodeWriterMessage(const writerMessage& message) {
  nlohmann::ordered_json j;
  for (auto [type, name] : kTypes)
    if (type == message.type) j["type"] = name;
  if (message.type == writerMessageType::progress) {
    for (auto [step, name] : kPhases)
      if (step == message.phase) j["phase"] = name;
    j["percent"] = message.percent;
    j["bytes_done"] = message.bytesDone;
    j["bytes_total"] = message.bytesTotal;
  } else if (message.type == writerMessageType::end || message.type == writerMessageType::checked) {
    j["ok"] = message.ok;
    j["message"] = message.text;
  } else if (message.type == writerMessageType::write) {
    j["sha256"] = message.sha256;
    // An unknown size is left out rather than sent as 0, so the reader can tell the two apart.
    if (message.imageSize) j["image_size"] = *message.imageSize;
  }
  // Non-UTF-8 bytes in a text (a file system's message) are replaced, never a reason to lose the message.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encodeWriterMessage(writerMessageType type) {
  writerMessage m;
  m.type = type;
  return encodeWriterMessage(m);
}

Result<writerMessage> parseWriterMessage(std::string_view line) {
  // Judged on the raw text, so a line refused here is never handed to the parser.
  if (auto depth = checkJSONDepth(line); !depth) return fail(malformed(depth.error().text()));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return fail(malformed(e.what()));
  }
  // The order matters: j[...] on an object that is not const would insert a missing key, and
  // converting a value of another type throws, here outside the try block. Members below are
  // tested the same way before they are read.
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return fail(malformed("no type"));
  writerMessage m;
  const std::string type = j["type"];
  bool known = false;
  for (auto [t, name] : kTypes)
    if (type == name) {
      m.type = t;
      known = true;
    }
  if (!known) return fail(malformed("unknown type " + quoteText(type)));
  // Copies an integer member into out, or returns false and leaves out as it was. A number with a
  // fraction or exponent, such as 12.0, is no integer here.
  auto integer = [&](const char* key, auto& out) -> bool {
    using type = std::remove_reference_t<decltype(out)>;
    if (!j.contains(key) || !j[key].is_number_integer()) return false;
    // Out of the member's range it would wrap, perhaps into the range checked below.
    std::int64_t value = 0;
    // The library holds a parsed integer without a minus sign as unsigned, so this is the usual
    // branch. 9223372036854775808 is one past the signed maximum and is refused before the cast
    // could make it negative.
    if (j[key].is_number_unsigned()) {
      const auto big = j[key].get<std::uint64_t>();
      if (big > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      value = static_cast<std::int64_t>(big);
    } else {
      value = j[key].get<std::int64_t>();
    }
    // With a 32-bit int, a percent of 4294967308 (2^32 + 12) would otherwise be cast to 12 and
    // pass the 0 to 100 check.
    if (value < std::numeric_limits<type>::min() || value > std::numeric_limits<type>::max()) return false;
    out = static_cast<type>(value);
    return true;
  };
  if (m.type == writerMessageType::progress) {
    if (!j.contains("phase") || !j["phase"].is_string()) return fail(malformed("progress without a phase"));
    const std::string phase = j["phase"];
    auto known = std::ranges::find(kPhases, phase, [](const auto& p) { return std::string_view(p.second); });
    if (known == std::end(kPhases)) return fail(malformed("unknown phase " + quoteText(phase)));
    m.phase = known->first;
    if (!integer("percent", m.percent) || !integer("bytes_done", m.bytesDone) || !integer("bytes_total", m.bytesTotal))
      return fail(malformed("progress without its numbers"));
    // A bytes_total of 0 passes, and bytes_done is not compared with it, so code that divides by
    // the total has to look first.
    if (m.percent < 0 || m.percent > 100 || m.bytesDone < 0 || m.bytesTotal < 0)
      return fail(malformed("progress out of range"));
  } else if (m.type == writerMessageType::end || m.type == writerMessageType::checked) {
    // The text is required even on success, where it may be empty; the encoder writes both members
    // whatever the outcome.
    if (!j.contains("ok") || !j["ok"].is_boolean() || !j.contains("message") || !j["message"].is_string())
      return fail(malformed(type + " without its outcome"));
    m.ok = j["ok"];
    m.text = j["message"];
  } else if (m.type == writerMessageType::write) {
    if (!j.contains("sha256") || !j["sha256"].is_string() || !isSha256Hex(j["sha256"].get<std::string>()))
      return fail(malformed("write without the image's digest"));
    m.sha256 = j["sha256"];
    // Absent means unknown and leaves imageSize empty. Once the key is there it must hold an
    // integer of 0 or more; even null is refused.
    if (j.contains("image_size")) {
      std::int64_t size = 0;
      if (!integer("image_size", size) || size < 0) return fail(malformed("write with an image size that is none"));
      m.imageSize = size;
    }
  }
  return m;
}

namespace {

using writer_option::kChecksum;
using writer_option::kDisk;
using writer_option::kDiskName;
using writer_option::kDiskSize;
using writer_option::kImage;
using writer_option::kPipe;
using writer_option::kTrayProcess;

Error refused(std::string_view why) { return errorf("the disk writer refused its command line: %s", why); }

}  // namespace

std::vector<std::string> writerArguments(const writerRequest& request) {
  std::vector<std::string> args{kWriterOption,
                                std::string(kPipe),
                                request.pipe,
                                std::string(kTrayProcess),
                                std::to_string(request.trayProcess),
                                std::string(kDisk),
                                std::to_string(request.disk.Number),
                                std::string(kDiskName),
                                request.disk.Name,
                                std::string(kDiskSize),
                                std::to_string(request.disk.SizeBytes),
                                std::string(kImage),
                                request.image};
  // Left out altogether when there is none: the parser puts a checksum that is present to
  // isSha256Hex and takes only a missing option as "none".
  if (!request.checksum.empty()) {
    args.emplace_back(kChecksum);
    args.push_back(request.checksum);
  }
  return args;
}

Result<writerRequest> parseWriterArguments(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != kWriterOption)
    return fail(refused(formatText("it does not start with %s", kWriterOption)));
  // The keys are views into args, which outlives the map.
  std::map<std::string_view, std::string> values;
  // Names sit at the odd indexes, each followed by its value: in {"--recovery-writer", "--disk",
  // "2"} the name is at 1 and the value at 2. A value that looks like an option is still taken as
  // a value.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (name != kPipe && name != kTrayProcess && name != kDisk && name != kDiskName && name != kDiskSize &&
        name != kImage && name != kChecksum)
      return fail(refused("unknown argument " + quoteText(name)));
    if (i + 1 >= args.size()) return fail(refused(name + " has no value"));
    if (!values.emplace(name, args[i + 1]).second) return fail(refused(name + " is given twice"));
  }
  writerRequest request;
  // kChecksum is not in this list because it is optional. An empty value counts as missing.
  for (auto name : {kPipe, kTrayProcess, kDisk, kDiskName, kDiskSize, kImage})
    if (!values.contains(name) || values[name].empty()) return fail(refused(std::string(name) + " is missing"));
  request.pipe = values[kPipe];
  auto tray = parseWriterCount(values[kTrayProcess]);
  if (!tray || *tray == 0 || *tray > std::numeric_limits<std::uint32_t>::max())
    return fail(refused("--tray-process is not a process id"));
  request.trayProcess = static_cast<std::uint32_t>(*tray);
  auto number = parseWriterCount(values[kDisk]);
  auto size = parseWriterCount(values[kDiskSize]);
  if (!number) return fail(refused("--disk is not a disk number"));
  if (!size) return fail(refused("--disk-size is not a size in bytes"));
  // The last member does not travel on the command line, so it is left empty.
  request.disk = recoveryDisk{*number, values[kDiskName], *size, ""};
  request.image = values[kImage];
  if (values.contains(kChecksum)) {
    request.checksum = values[kChecksum];
    if (!isSha256Hex(request.checksum)) return fail(refused("--checksum is not a SHA-256 in hexadecimal"));
  }
  return request;
}

// Searches without checking the rest, so runDiskWriter can still find the pipe and the tray's
// process when parseWriterArguments has refused. An option that is the last argument gives an
// empty string.
std::string writerOptionValue(const std::vector<std::string>& args, std::string_view option) {
  auto at = std::ranges::find(args, std::string(option));
  return at != args.end() && std::next(at) != args.end() ? *std::next(at) : std::string();
}

std::optional<std::int64_t> parseWriterCount(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" yields 12 and only the end
  // check refuses it. Empty text, a leading "+" and a number too large for 64 bits come back as
  // errors; "-1" parses and falls to the sign check.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace kelvo
