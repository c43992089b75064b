// agent.conf: the agent's configuration record, its YAML file, the device identity.
#include "foundation/agent_config.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "foundation/crypto.h"
#include "foundation/file_replace.h"
#include "foundation/host.h"
#include "foundation/text.h"

namespace kelvo {

const char* const kAccountsHost = KELVO_ACCOUNTS_HOST;  // a build setting of the provider

std::string defaultAPIBaseURL() { return std::string("https://") + kAccountsHost + "/modules/addons/cloudstorage/api"; }

std::string defaultConfigPath() { return joinPath(dataDirectory(), "agent.conf"); }

namespace {

struct fieldSpec {
  const char* key;
  std::string agentConfig::* member;
  bool writtenWhenEmpty;
};

// The order of this table is the order of the keys in the file.
constexpr std::array<fieldSpec, 10> kFields{{
    {"api_base_url", &agentConfig::APIBaseURL, true},
    {"device_id", &agentConfig::DeviceID, false},
    {"install_id", &agentConfig::InstallID, false},
    {"device_name", &agentConfig::DeviceName, false},
    {"client_id", &agentConfig::ClientID, false},
    {"agent_id", &agentConfig::AgentID, false},
    {"agent_token", &agentConfig::AgentToken, false},
    {"enrollment_token", &agentConfig::EnrollmentToken, false},
    {"enroll_email", &agentConfig::EnrollEmail, false},
    {"enroll_password", &agentConfig::EnrollPassword, false},
}};

const fieldSpec* fieldForKey(const std::string& key) {
  for (const auto& f : kFields)
    if (key == f.key) return &f;
  return nullptr;
}

// Characters a YAML reader may take for a line break (YAML 1.1 counts NEL, LS and PS) or refuse as
// unprintable; tab and line feed are judged by the caller.
bool isBreakOrUnprintable(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
         c == 0xFFFE || c == 0xFFFF;
}

// Words some YAML reader (1.1 or 1.2) resolves to null or a boolean; compared in any letter case,
// which covers the usual capitalisations and some more.
bool isResolvedWord(std::string_view text) {
  static constexpr std::string_view kWords[] = {"null", "true", "false", "yes", "no", "on", "off", "y", "n"};
  for (auto w : kWords)
    if (equalsIgnoringAsciiCase(text, w)) return true;
  return false;
}

// A plain scalar is written only when it cannot be anything but this text for any reader: it starts
// with a letter (so no number, base-60 number, timestamp, indicator or ~), is no null or boolean
// word, has no ": " or " #", no trailing space or colon, no tab, break or Unicode space.
bool plainIsSafe(std::string_view value) {
  if (value.empty()) return false;
  const auto first = static_cast<unsigned char>(value.front());
  const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first >= 0x80;
  if (!letter || value.back() == ' ' || value.back() == ':') return false;
  if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos) return false;
  if (isResolvedWord(value)) return false;
  return !anyCodePoint(value, [](const codePoint& c) {
    return !c.valid || isBreakOrUnprintable(c.value) || (c.value >= 0x80 && isUnicodeSpace(c.value));
  });
}

// A literal block holds any printable text whose only breaks are line feeds.
bool literalIsSafe(std::string_view value) {
  return !anyCodePoint(value, [](const codePoint& c) {
    return !c.valid || (c.value != '\n' && c.value != '\t' && isBreakOrUnprintable(c.value));
  });
}

// "|2-" or "|2+": the explicit indentation keeps a first line's leading spaces, "+" keeps the final
// line feeds and "-" adds none.
std::string literalBlock(std::string_view value) {
  std::string out = value.back() == '\n' ? "|2+\n" : "|2-\n";
  size_t start = 0;
  while (start < value.size()) {
    size_t end = value.find('\n', start);
    std::string_view line = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) {
      out += "  ";
      out += line;
    }
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

Result<std::string> doubleQuoted(std::string_view value) {
  YAML::Emitter out;
  // yaml-cpp escapes control characters, NEL and the byte order mark but writes DEL, LS and PS as
  // they are, which other readers refuse or fold; escaping everything non-ASCII covers them.
  if (anyCodePoint(value, [](const codePoint& c) {
        return c.value == 0x7F || c.value == 0x2028 || c.value == 0x2029 || c.value == 0xFFFE || c.value == 0xFFFF;
      }))
    out.SetOutputCharset(YAML::EscapeNonAscii);
  out << YAML::DoubleQuoted << std::string(value);
  if (!out.good()) return fail(out.GetLastError());
  return std::string(out.c_str(), out.size());
}

std::filesystem::path pathFromUTF8(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::mutex& configMutex() {
  static std::mutex mutex;
  return mutex;
}

// The status refresh reads the file every few seconds, and it seldom changes: the last record read
// is kept with the file's size and modification time, and the file is parsed again only when one
// of them differs (or the tray saved it meanwhile).
struct fileStamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  bool operator==(const fileStamp&) const = default;
};

std::optional<fileStamp> stampOf(const std::string& path) {
  std::error_code ec;
  const auto p = pathFromUTF8(path);
  fileStamp stamp;
  stamp.size = std::filesystem::file_size(p, ec);
  if (ec) return std::nullopt;
  stamp.modified = std::filesystem::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return stamp;
}

struct lastRead {
  std::mutex mu;
  std::string path;
  std::optional<fileStamp> stamp;
  agentConfig record;
};

lastRead& lastReadRecord() {
  static lastRead last;
  return last;
}

void forgetLastRead() {
  auto& last = lastReadRecord();
  std::lock_guard lock(last.mu);
  last.stamp.reset();
}

// loadConfig, or the record kept from the last read when the file looks unchanged.
Result<agentConfig> loadConfigUnlessUnchanged(const std::string& path) {
  auto& last = lastReadRecord();
  // Taken before reading: a change made during the read shows as a different stamp next time.
  const auto stamp = stampOf(path);
  {
    std::lock_guard lock(last.mu);
    if (stamp && last.stamp && *last.stamp == *stamp && last.path == path) return last.record;
  }
  auto loaded = loadConfig(path);
  std::lock_guard lock(last.mu);
  if (loaded && stamp) {
    last.path = path;
    last.stamp = stamp;
    last.record = *loaded;
  } else {
    last.stamp.reset();
  }
  return loaded;
}

}  // namespace

bool isEnrolled(const agentConfig& record) { return !isBlank(record.AgentID) && !isBlank(record.AgentToken); }

Result<agentConfig> parseConfig(std::string_view text) {
  // yaml-cpp 0.7 accepts a quoted scalar left open at the end of the text when a line break follows
  // it (a file cut short); a comment line after the last break makes it report the missing quote and
  // changes nothing else.
  std::string source(text);
  if (!source.empty() && source.back() == '\n') source += "#";
  YAML::Node root;
  try {
    root = YAML::Load(source);
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  agentConfig record;
  if (!root.IsDefined() || root.IsNull()) return record;  // empty file, or only comments
  if (!root.IsMap()) return fail("the top level is not a mapping");

  try {
    std::set<std::string> seen;
    for (const auto& entry : root) {
      const YAML::Node& key = entry.first;
      if (!key.IsScalar() && !key.IsNull()) continue;  // a list or mapping as key: not one of ours
      const std::string name = key.IsNull() ? std::string() : key.Scalar();
      if (!seen.insert((key.IsNull() ? "null:" : "text:") + name).second)
        return fail("mapping key \"" + name + "\" already defined");
      const fieldSpec* field = fieldForKey(name);
      if (!field || !key.IsScalar()) continue;  // written by someone else; not kept
      const YAML::Node& value = entry.second;
      if (value.IsNull()) {
        record.*(field->member) = std::string();
      } else if (value.IsScalar()) {
        // A value that is not UTF-8 was written in the ANSI code page (Windows PowerShell 5.1's
        // Set-Content does so by default); it is kept as UTF-8 from here on, so it can be saved.
        const std::string& text = value.Scalar();
        const bool utf8 = !anyCodePoint(text, [](const codePoint& c) { return !c.valid; });
        record.*(field->member) = utf8 ? text : ansiToUtf8(text);
      } else {
        return fail(std::string("value of \"") + field->key + "\" is not a text");
      }
    }
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  return record;
}

Result<std::string> serializeConfig(const agentConfig& record) {
  std::string out;
  for (const auto& field : kFields) {
    const std::string& value = record.*(field.member);
    if (value.empty() && !field.writtenWhenEmpty) continue;
    out += field.key;
    out += ": ";
    if (value.empty()) {
      out += "\"\"\n";
    } else if (value.find('\n') != std::string::npos && literalIsSafe(value)) {
      out += literalBlock(value);
    } else if (plainIsSafe(value)) {
      out += value;
      out += '\n';
    } else {
      auto quoted = doubleQuoted(value);
      if (!quoted) return fail(Error::wrap(std::string("serialize ") + field.key + ": ", quoted.error()));
      out += *quoted;
      out += '\n';
    }
  }

  // Nothing is written that would not read back to the same record (text that is not UTF-8, for one,
  // cannot be YAML).
  auto back = parseConfig(out);
  if (!back) return fail(Error::wrap("serialize agent.conf: ", back.error()));
  for (const auto& field : kFields)
    if ((*back).*(field.member) != record.*(field.member))
      return fail(std::string("serialize ") + field.key + ": the value cannot be written as YAML text");
  return out;
}

Result<agentConfig> loadConfig(const std::string& path) {
  std::ifstream in(pathFromUTF8(path), std::ios::binary);
  if (!in) return fail("open " + path + ": " + std::generic_category().message(errno));
  std::string text;
  char buffer[16384];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<size_t>(in.gcount()));
  if (in.bad()) return fail("read " + path + ": the file cannot be read");
  auto record = parseConfig(text);
  if (!record) return fail(Error::wrap("parse " + path + ": ", record.error()));
  return record;
}

Status saveConfig(const std::string& path, const agentConfig& record) {
  auto text = serializeConfig(record);
  if (!text) return fail(text.error());
  // A save within the file system's time resolution could keep size and time.
  forgetLastRead();

  std::error_code ignored;
  auto folder = pathFromUTF8(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);

  // A reader of agent.conf sees the old or the new record, never an empty or half-written file.
  if (replaceFileContent(path, *text)) return {};
  // The replace can be refused where a rewrite in place is not (on Windows, a reader holding the
  // file open without delete sharing); the save must not fail there.
  return writeFileInPlace(path, *text);
}

void ensureIdentity(agentConfig& record) {
  if (isBlank(record.DeviceID))
    if (auto id = newUUIDv4()) record.DeviceID = *id;
  if (isBlank(record.InstallID))
    if (auto id = newUUIDv4()) record.InstallID = *id;
  if (isBlank(record.DeviceName)) {
    std::string host = hostName();
    if (!host.empty()) record.DeviceName = host;
  }
}

configLock::configLock() : lock_(configMutex()) {}

std::optional<agentConfig> prepareConfig(const configLock& /*held*/, const std::string& path,
                                         const preparePolicy& policy) {
  auto loaded = policy.rereadOnlyChangedFile ? loadConfigUnlessUnchanged(path) : loadConfig(path);
  if (!loaded && !policy.freshOnLoadFailure) return std::nullopt;  // nothing is written over it
  // A file that cannot be read or parsed is replaced by a fresh record at the next save.
  agentConfig record = loaded ? *loaded : agentConfig{};
  if (policy.fillDefaultAPI && isBlank(record.APIBaseURL)) record.APIBaseURL = defaultAPIBaseURL();
  const bool idMissing = isBlank(record.DeviceID) || isBlank(record.InstallID);
  const bool fillIdentity = policy.identity == identityRule::fillBlanks || idMissing;
  if (fillIdentity) ensureIdentity(record);
  if (policy.save == saveRule::always || (policy.save == saveRule::whenIdentityFilled && fillIdentity))
    (void)saveConfig(path, record);
  return record;
}

}  // namespace kelvo
