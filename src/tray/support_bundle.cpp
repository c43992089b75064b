// The support bundle: gathering, redacting agent.conf, zipping with minizip, saving beside the user.
#include "tray/support_bundle.h"

#include <minizip/zip.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/text.h"
#include "foundation/tray_log.h"

namespace kelvo {

namespace {

bool containsWord(std::string_view lowered, std::string_view word) {
  return lowered.find(word) != std::string_view::npos;
}

// A key at the start of `rest`: its text without quotes and where its colon ends; nullopt when the
// line holds no "key:" there.
struct keyFound {
  std::string Text;
  std::size_t Start = 0;  // where the key begins in `rest`
  std::size_t AfterColon = 0;
};

std::optional<keyFound> keyAt(std::string_view rest) {
  std::size_t at = 0;
  while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
  if (at == rest.size()) return std::nullopt;
  keyFound found;
  found.Start = at;
  std::size_t end = 0;
  const char quote = rest[at];
  if (quote == '"' || quote == '\'') {
    std::string text;
    std::size_t i = at + 1;
    for (; i < rest.size(); ++i) {
      const char c = rest[i];
      if (quote == '\'' && c == '\'') {
        if (i + 1 < rest.size() && rest[i + 1] == '\'') {
          text += '\'';
          ++i;
          continue;
        }
        break;
      }
      if (quote == '"' && c == '\\' && i + 1 < rest.size()) {
        text += rest[++i];
        continue;
      }
      if (quote == '"' && c == '"') break;
      text += c;
    }
    if (i >= rest.size()) return std::nullopt;
    end = i + 1;
    while (end < rest.size() && (rest[end] == ' ' || rest[end] == '\t')) ++end;
    if (end >= rest.size() || rest[end] != ':') return std::nullopt;
    found.Text = std::move(text);
  } else {
    // A plain key ends at the first ": " (or a colon ending the line).
    std::size_t colon = at;
    for (;; ++colon) {
      colon = rest.find(':', colon);
      if (colon == std::string_view::npos) return std::nullopt;
      if (colon + 1 == rest.size() || rest[colon + 1] == ' ' || rest[colon + 1] == '\t') break;
    }
    std::string_view text = rest.substr(at, colon - at);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    found.Text = std::string(text);
    end = colon;
  }
  found.AfterColon = end + 1;
  return found;
}

// What follows the colon: nothing but white space and perhaps a comment.
bool valueEmpty(std::string_view value) {
  std::size_t at = value.find_first_not_of(" \t");
  return at == std::string_view::npos || value[at] == '#';
}

// An empty quoted value ("" or ''), perhaps followed by a comment.
bool valueEmptyQuotes(std::string_view value) {
  std::size_t at = value.find_first_not_of(" \t");
  if (at == std::string_view::npos || value.size() < at + 2) return false;
  if (!((value[at] == '"' && value[at + 1] == '"') || (value[at] == '\'' && value[at + 1] == '\''))) return false;
  return valueEmpty(value.substr(at + 2));
}

std::size_t indentOf(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool blankLine(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl + 1));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The line without its ending, and the ending ("\n", "\r\n" or none).
std::pair<std::string_view, std::string_view> cutEnding(std::string_view line) {
  std::size_t body = line.size();
  if (body > 0 && line[body - 1] == '\n') --body;
  if (body > 0 && line[body - 1] == '\r') --body;
  return {line.substr(0, body), line.substr(body)};
}

// Where a quoted scalar starting at `at` ends (one past its closing quote; the line's end when it goes
// on below).
std::size_t quotedEnd(std::string_view line, std::size_t at) {
  const char quote = line[at];
  for (std::size_t i = at + 1; i < line.size(); ++i) {
    if (quote == '"' && line[i] == '\\') {
      ++i;
    } else if (line[i] == quote) {
      if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return line.size();
}

// Whether a quote at `at` opens a quoted scalar: only where a scalar may begin, not inside a plain one.
bool opensQuote(std::string_view line, std::size_t at) {
  if (line[at] != '"' && line[at] != '\'') return false;
  if (at == 0) return true;
  const char before = line[at - 1];
  return before == ' ' || before == '\t' || before == '{' || before == '[' || before == ',';
}

// Where the line's comment begins (its "#"), or the line's size: a "#" at the start or after white
// space, outside quoted scalars.
std::size_t commentStart(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (opensQuote(line, i)) {
      i = quotedEnd(line, i) - 1;
    } else if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return i;
    }
  }
  return line.size();
}

bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A comment is free text: after the first word naming a secret ("agent_token", "enroll_password=")
// and its ":" or "=", nothing of the comment is kept, whatever its form.
std::string redactComment(std::string_view comment) {
  for (std::size_t i = 0; i < comment.size();) {
    if (!wordChar(comment[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < comment.size() && wordChar(comment[end])) ++end;
    if (!isSecretKey(comment.substr(i, end - i))) {
      i = end;
      continue;
    }
    std::size_t keep = end;
    while (keep < comment.size() && (comment[keep] == ' ' || comment[keep] == '\t')) ++keep;
    if (keep < comment.size() && (comment[keep] == ':' || comment[keep] == '=')) ++keep;
    while (keep < comment.size() && (comment[keep] == ' ' || comment[keep] == '\t')) ++keep;
    if (keep == comment.size()) return std::string(comment);
    return std::string(comment.substr(0, keep)) + "\"" + std::string(kRedacted) + "\"";
  }
  return std::string(comment);
}

// Where a flow collection's entry starting at `at` ends: its "," or the collection's closing bracket,
// nested collections and quoted scalars skipped.
std::size_t flowEntryEnd(std::string_view code, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < code.size(); ++i) {
    const char c = code[i];
    if (opensQuote(code, i)) {
      i = quotedEnd(code, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return code.size();
}

// The values of secret keys in flow mappings on this line ("{agent_token: x, agent_id: 3}") replaced.
std::string redactFlowEntries(std::string_view code) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (opensQuote(code, i)) {
      i = quotedEnd(code, i) - 1;
      continue;
    }
    if (code[i] != '{' && code[i] != '[' && code[i] != ',') continue;
    const std::size_t end = flowEntryEnd(code, i + 1);
    const std::string_view entry = code.substr(i + 1, end - i - 1);
    const std::size_t first = entry.find_first_not_of(" \t");
    if (first == std::string_view::npos || entry[first] == '{' || entry[first] == '[') continue;
    const std::optional<keyFound> key = keyAt(entry);
    if (!key || !isSecretKey(key->Text)) continue;
    const std::size_t valueAt = i + 1 + key->AfterColon;
    const std::string_view value = code.substr(valueAt, end - valueAt);
    if (isBlank(value) || valueEmptyQuotes(value)) continue;
    out.append(code.substr(copied, valueAt - copied)).append(" \"").append(kRedacted).append("\"");
    copied = end;
    i = end - 1;
  }
  out.append(code.substr(copied));
  return out;
}

// The values of secret keys anywhere in the YAML text's documents; throws YAML::Exception.
void collectSecrets(const YAML::Node& node, bool underSecret, std::vector<std::string>& out) {
  if (node.IsMap()) {
    for (const auto& entry : node) {
      const bool secret = underSecret || (entry.first.IsScalar() && isSecretKey(entry.first.Scalar()));
      collectSecrets(entry.first, underSecret, out);
      collectSecrets(entry.second, secret, out);
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) collectSecrets(item, underSecret, out);
  } else if (node.IsScalar() && underSecret && !isBlank(node.Scalar())) {
    out.push_back(node.Scalar());
  }
}

Result<std::vector<std::string>> secretsIn(std::string_view text) {
  try {
    std::vector<std::string> out;
    for (const YAML::Node& doc : YAML::LoadAll(std::string(text))) collectSecrets(doc, false, out);
    return out;
  } catch (const YAML::Exception& e) {
    return fail(formatText("not readable as YAML: %s", e.what()));
  }
}

std::string readFileText(const std::string& path, std::size_t tail, bool& found) {
  std::ifstream in(fsPath(path), std::ios::binary);
  found = static_cast<bool>(in);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  std::streamoff from = 0;
  if (size > 0 && static_cast<std::size_t>(size) > tail) from = size - static_cast<std::streamoff>(tail);
  in.seekg(from);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A cut log starts at its next whole line.
  if (from > 0) {
    std::size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

// minizip writes through these into a string: the archive is made whole in memory, then saved at once.
struct memoryFile {
  std::string data;
  std::size_t at = 0;
};

voidpf memoryOpen(voidpf opaque, const void*, int) { return opaque; }
uLong memoryRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<memoryFile*>(stream);
  const std::size_t n = std::min<std::size_t>(size, f->data.size() - std::min(f->at, f->data.size()));
  if (n) std::memcpy(buf, f->data.data() + f->at, n);
  f->at += n;
  return static_cast<uLong>(n);
}
uLong memoryWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* f = static_cast<memoryFile*>(stream);
  if (f->at + size > f->data.size()) f->data.resize(f->at + size);
  std::memcpy(f->data.data() + f->at, buf, size);
  f->at += size;
  return size;
}
ZPOS64_T memoryTell(voidpf, voidpf stream) { return static_cast<memoryFile*>(stream)->at; }
long memorySeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<memoryFile*>(stream);
  std::size_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = f->at;
  if (origin == ZLIB_FILEFUNC_SEEK_END) base = f->data.size();
  f->at = base + static_cast<std::size_t>(offset);
  return 0;
}
int memoryClose(voidpf, voidpf) { return 0; }
int memoryError(voidpf, voidpf) { return 0; }

}  // namespace

bool isSecretKey(std::string_view key) {
  std::string lowered;
  for (char c : key) lowered += asciiLower(c);
  return containsWord(lowered, "token") || containsWord(lowered, "password") || containsWord(lowered, "secret");
}

Result<std::string> redactAgentConfig(std::string_view text) {
  Result<std::vector<std::string>> before = secretsIn(text);
  if (!before) return fail(before.error());

  const std::vector<std::string_view> lines = splitLines(text);
  std::string out;
  // While set, the lines indented deeper than this column belong to the secret just replaced.
  std::optional<std::size_t> dropDeeperThan;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const auto [body, ending] = cutEnding(lines[n]);
    const std::size_t indent = indentOf(body);
    if (dropDeeperThan) {
      if (blankLine(body) || indent > *dropDeeperThan) continue;
      dropDeeperThan.reset();
    }
    // A comment is not YAML the check below could read: a secret in it (an old value commented out, a
    // note after another key) is found by its name instead.
    const std::size_t commentAt = commentStart(body);
    const std::string_view code = body.substr(0, commentAt);
    std::size_t at = indent;
    while (at + 1 < code.size() && code[at] == '-' && (code[at + 1] == ' ' || code[at + 1] == '\t'))
      at = code.find_first_not_of(" \t", at + 1) == std::string_view::npos ? code.size()
                                                                           : code.find_first_not_of(" \t", at + 1);
    // A line opening a flow collection has no key of its own: its entries are looked at one by one.
    const bool flow = at < code.size() && (code[at] == '{' || code[at] == '[');
    const std::optional<keyFound> key = flow ? std::nullopt : keyAt(code.substr(at));
    const bool secret = key && isSecretKey(key->Text);
    const std::string_view value = secret ? body.substr(at + key->AfterColon) : std::string_view();
    bool keep = !secret || valueEmptyQuotes(value);
    if (secret && !keep && valueEmpty(value)) {
      // Empty unless the value goes on below, indented deeper (a nested or multi-line value).
      std::size_t next = n + 1;
      while (next < lines.size() && blankLine(cutEnding(lines[next]).first)) ++next;
      keep = next >= lines.size() || indentOf(cutEnding(lines[next]).first) <= at + key->Start;
    }
    if (keep) {
      out.append(redactFlowEntries(code)).append(redactComment(body.substr(commentAt))).append(ending);
      continue;
    }
    const std::size_t keyColumn = at + key->Start;
    out.append(body.substr(0, at + key->AfterColon)).append(" \"").append(kRedacted).append("\"").append(ending);
    dropDeeperThan = keyColumn;
  }

  // Checked by the reader that agent.conf's own readers use: what it still finds under a secret key
  // must be the mark, and no secret the file held may be left anywhere in the text.
  Result<std::vector<std::string>> after = secretsIn(out);
  if (!after) return fail("the redacted text is " + after.error().text());
  for (const std::string& value : *after)
    if (value != kRedacted) return fail("a secret value could not be removed");
  for (const std::string& secret : *before)
    if (secret.size() >= 4 && out.find(secret) != std::string::npos) return fail("a secret value is still in the text");
  return out;
}

namespace {

// A path as compared: the final path's "\\?\" prefix gone, no separator at the end (a root keeps its
// own), and on a file system without letter case, one separator and lower-case letters.
std::string comparablePath(std::string_view path, bool caseMatters) {
  constexpr std::string_view kUNCPrefix = "\\\\?\\UNC\\";
  constexpr std::string_view kLongPrefix = "\\\\?\\";
  std::string out;
  if (path.starts_with(kUNCPrefix)) {
    out = "\\\\" + std::string(path.substr(kUNCPrefix.size()));
  } else if (path.starts_with(kLongPrefix)) {
    out = std::string(path.substr(kLongPrefix.size()));
  } else {
    out = std::string(path);
  }
  if (!caseMatters)
    for (char& c : out) c = c == '/' ? '\\' : asciiLower(c);
  auto separator = [&](char c) { return c == '/' || (!caseMatters && c == '\\'); };
  while (out.size() > 1 && separator(out.back()) && !(out.size() == 3 && out[1] == ':')) out.pop_back();
  return out;
}

// The path with its drive letter replaced by what the drive stands for; nothing when it starts with
// no drive of `drives`.
std::optional<std::string> throughDrive(std::string_view path, const std::vector<driveMapping>& drives) {
  if (path.size() < 2 || path[1] != ':' || (path.size() > 2 && path[2] != '\\' && path[2] != '/')) return std::nullopt;
  for (const driveMapping& drive : drives) {
    if (drive.Target.empty() || asciiLower(drive.Letter) != asciiLower(path[0])) continue;
    std::string target = drive.Target;
    while (target.size() > 1 && (target.back() == '\\' || target.back() == '/')) target.pop_back();
    return target + std::string(path.substr(2));
  }
  return std::nullopt;
}

}  // namespace

Status checkReachedPath(std::string_view expected, std::string_view reached, bool caseMatters,
                        const std::vector<driveMapping>& drives) {
  // A subst drive may stand for a folder on another such drive: a few steps, never a loop.
  constexpr int kMostMappings = 8;
  bool same = false;
  if (!reached.empty()) {
    const std::string want = comparablePath(reached, caseMatters);
    std::string form(expected);
    for (int step = 0; !same && step <= kMostMappings; ++step) {
      same = comparablePath(form, caseMatters) == want;
      std::optional<std::string> next = throughDrive(form, drives);
      if (!next) break;
      form = std::move(*next);
    }
  }
  if (!same)
    return fail(formatText("%s leads to %s (a link or junction on the way): nothing is written there",
                           std::string(expected),
                           reached.empty() ? std::string("an unknown place") : std::string(reached)));
  return {};
}

Result<std::string> makeZip(const std::vector<zipEntry>& entries, std::time_t when) {
  memoryFile file;
  zlib_filefunc64_def io{};
  io.zopen64_file = memoryOpen;
  io.zread_file = memoryRead;
  io.zwrite_file = memoryWrite;
  io.ztell64_file = memoryTell;
  io.zseek64_file = memorySeek;
  io.zclose_file = memoryClose;
  io.zerror_file = memoryError;
  io.opaque = &file;
  zipFile zip = zipOpen2_64("support.zip", APPEND_STATUS_CREATE, nullptr, &io);
  if (!zip) return fail("zip: cannot start the archive");

  const std::tm local = localTime(when);
  zip_fileinfo info{};
  info.tmz_date.tm_sec = static_cast<decltype(info.tmz_date.tm_sec)>(local.tm_sec);
  info.tmz_date.tm_min = static_cast<decltype(info.tmz_date.tm_min)>(local.tm_min);
  info.tmz_date.tm_hour = static_cast<decltype(info.tmz_date.tm_hour)>(local.tm_hour);
  info.tmz_date.tm_mday = static_cast<decltype(info.tmz_date.tm_mday)>(local.tm_mday);
  info.tmz_date.tm_mon = static_cast<decltype(info.tmz_date.tm_mon)>(local.tm_mon);
  info.tmz_date.tm_year = static_cast<decltype(info.tmz_date.tm_year)>(local.tm_year + 1900);

  Status done;
  for (const zipEntry& entry : entries) {
    if (zipOpenNewFileInZip64(zip, entry.Name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 0) != ZIP_OK) {
      done = fail("zip: cannot add " + entry.Name);
      break;
    }
    std::string_view rest = entry.Content;
    int written = ZIP_OK;
    while (!rest.empty() && written == ZIP_OK) {
      const std::size_t piece = std::min<std::size_t>(rest.size(), std::numeric_limits<unsigned>::max() / 2);
      written = zipWriteInFileInZip(zip, rest.data(), static_cast<unsigned>(piece));
      rest.remove_prefix(piece);
    }
    if (zipCloseFileInZip(zip) != ZIP_OK || written != ZIP_OK) {
      done = fail("zip: cannot write " + entry.Name);
      break;
    }
  }
  if (zipClose(zip, nullptr) != ZIP_OK && done) done = fail("zip: cannot finish the archive");
  if (!done) return fail(done.error());
  return std::move(file.data);
}

std::string supportBundleStem(std::time_t now) {
  const std::tm local = localTime(now);
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return std::string("kelvo-support-") + date;
}

std::vector<zipEntry> supportEntries(const supportSources& sources, std::time_t now) {
  std::vector<zipEntry> entries;
  const std::tm local = localTime(now);
  char saved[96];
  std::snprintf(saved, sizeof saved, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string about =
      "Kelvo Backup tray " + sources.Version + "\nSystem: " + sources.System + "\nSaved: " + saved + "\n";

  bool logFound = false;
  std::string log = readFileText(sources.LogPath, kLogTailBytes, logFound);
  if (!logFound) about += "tray.log: not found at " + sources.LogPath + "\n";

  bool found = false;
  std::string config = readFileText(sources.ConfigPath, std::numeric_limits<std::size_t>::max(), found);
  zipEntry configEntry;
  if (!found) {
    about += "agent.conf: not found at " + sources.ConfigPath + "\n";
  } else if (Result<std::string> redacted = redactAgentConfig(config)) {
    configEntry = {"agent.conf", std::move(*redacted)};
  } else {
    configEntry = {"agent-conf-left-out.txt", "agent.conf was left out: " + redacted.error().text() + "\n"};
  }
  if (sources.LastJobRecord.empty()) about += "recovery jobs: none since the tray started\n";

  entries.push_back({"about.txt", std::move(about)});
  if (logFound) entries.push_back({"tray.log", std::move(log)});
  if (!sources.LastJobRecord.empty()) entries.push_back({"recovery-job.json", sources.LastJobRecord});
  if (!configEntry.Name.empty()) entries.push_back(std::move(configEntry));
  return entries;
}

Result<std::string> saveSupportBundle(trayApp& app, const supportSources& sources) {
  const std::time_t now = std::time(nullptr);
  Result<std::string> saved = [&]() -> Result<std::string> {
    Result<std::string> folder = supportBundleFolder();
    if (!folder) return fail(folder.error());
    Result<std::string> zip = makeZip(supportEntries(sources, now), now);
    if (!zip) return fail(zip.error());
    return writeNewFile(*folder, supportBundleStem(now), ".zip", *zip);
  }();
  if (!saved) {
    app.setErr("support information not saved: " + saved.error().text());
    logDebug("support: not saved: %v", saved.error());
    return saved;
  }
  app.setInfo("support information saved to " + *saved);
  logDebug("support: saved %s", *saved);
  showFileInFolder(*saved);
  return saved;
}

}  // namespace kelvo
