// Writing and reading the tray-writer messages.
#include "writer/writer_protocol.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/format.h"
#include "foundation/json_depth.h"

namespace kelvo {

namespace {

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
  if (auto depth = checkJSONDepth(line); !depth) return fail(malformed(depth.error().text()));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return fail(malformed(e.what()));
  }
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
  auto integer = [&](const char* key, auto& out) -> bool {
    using type = std::remove_reference_t<decltype(out)>;
    if (!j.contains(key) || !j[key].is_number_integer()) return false;
    // Out of the member's range it would wrap, perhaps into the range checked below.
    std::int64_t value = 0;
    if (j[key].is_number_unsigned()) {
      const auto big = j[key].get<std::uint64_t>();
      if (big > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      value = static_cast<std::int64_t>(big);
    } else {
      value = j[key].get<std::int64_t>();
    }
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
    if (m.percent < 0 || m.percent > 100 || m.bytesDone < 0 || m.bytesTotal < 0)
      return fail(malformed("progress out of range"));
  } else if (m.type == writerMessageType::end || m.type == writerMessageType::checked) {
    if (!j.contains("ok") || !j["ok"].is_boolean() || !j.contains("message") || !j["message"].is_string())
      return fail(malformed(type + " without its outcome"));
    m.ok = j["ok"];
    m.text = j["message"];
  } else if (m.type == writerMessageType::write) {
    if (!j.contains("sha256") || !j["sha256"].is_string() || !isHexDigest(j["sha256"].get<std::string>()))
      return fail(malformed("write without the image's digest"));
    m.sha256 = j["sha256"];
    if (j.contains("image_size")) {
      std::int64_t size = 0;
      if (!integer("image_size", size) || size < 0) return fail(malformed("write with an image size that is none"));
      m.imageSize = size;
    }
  }
  return m;
}

bool isHexDigest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace kelvo
