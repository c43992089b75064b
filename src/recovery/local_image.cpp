// Reading the path of a local image file, and copying the file into the cache with its digest.
#include "recovery/local_image.h"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/native_file.h"
#include "foundation/text.h"

namespace kelvo {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isFullWindowsPath(std::string_view path) {
  if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && path[2] == '\\') return true;
  return path.size() > 2 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\';  // \\server\share\...
}

}  // namespace

Result<std::string> readLocalImagePath(std::string_view typed, pathStyle style) {
  std::string text(trimSpace(typed));
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (text.empty()) return fail("image_path is empty");
  if (text.find('\0') != std::string::npos) return fail("image_path holds a NUL character");

  if (startsWithIgnoringAsciiCase(text, "file:")) {
    std::string_view rest = std::string_view(text).substr(5);
    if (!rest.starts_with("//")) return fail("image_path: a file address starts with file:///");
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equalsIgnoringAsciiCase(host, "localhost"))
      return fail("image_path: a file address must name a file on this PC");
    if (slash == std::string_view::npos) return fail("image_path: the file address names no file");
    auto decoded = percentDecoded(rest.substr(slash));
    if (!decoded) return fail("image_path: the file address has a broken %-escape");
    text = std::move(*decoded);
    // file:///C:/dir/x.img names C:/dir/x.img.
    if (style == pathStyle::windows && text.size() >= 3 && text[0] == '/' && isDriveLetter(text[1]) &&
        (text[2] == ':' || text[2] == '|'))
      text = text.substr(1, 1) + ":" + text.substr(3);
  }
  if (style == pathStyle::windows) {
    for (auto& c : text)
      if (c == '/') c = '\\';
    if (!isFullWindowsPath(text)) return fail("image_path must be a full path such as C:\\Images\\recovery.img");
  } else if (text.front() != '/') {
    return fail("image_path must be a full path such as /home/me/recovery.img");
  }
  return text;
}

Result<sha256Digest> copyLocalImage(const std::string& path, const std::string& cacheFile, const progressFunc& progress,
                                    const pieceWatch& watch) {
  // What it is, links followed: the user may name a link to an image, which is theirs to read.
  std::error_code code;
  const auto status = std::filesystem::status(fsPath(path), code);
  if (code && code != std::errc::no_such_file_or_directory) return fail(errorf("open %s: %s", path, code.message()));
  if (std::filesystem::is_directory(status)) return fail(errorf("%s is a folder, not an image file", path));
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return fail(errorf("%s is not an image file", path));
  auto source = ioFile::openRead(path);  // a missing or unreadable file: the system's text
  if (!source) return fail(source.error());
  const std::optional<std::int64_t> total = source->size();
  if (watch.disk && total && *total > watch.disk->SizeBytes)
    return fail(imageDoesNotFitText(std::to_string(*total), watch.disk->Number, watch.disk->SizeBytes));

  const std::filesystem::path folder = fsPath(cacheFile).parent_path();
  if (auto ready = prepareCacheFolder(folder.empty() ? std::string(".") : pathText(folder)); !ready)
    return fail(ready.error());
  std::string tempPath;
  auto target = createFreshTemp(cacheFile, tempPath);
  if (!target) return fail(target.error());
  auto abandon = [&](Error error) -> Result<sha256Digest> {
    *target = ioFile{};
    (void)removeCacheName(tempPath);
    return fail(std::move(error));
  };

  // Two buffers: one is read into while the other's bytes are hashed.
  std::array<std::vector<char>, 2> buffers{std::vector<char>(kTransferBufferSize),
                                           std::vector<char>(kTransferBufferSize)};
  std::size_t current = 0;
  sha256Beside digest;
  std::int64_t copied = 0;
  if (watch.bytes) watch.bytes(0, total);
  for (;;) {
    if (watch.cancel.stop_requested() || (watch.stopWhen && watch.stopWhen())) return abandon(cancelledError());
    auto got = source->readFull(buffers[current]);
    if (!got) return abandon(got.error());
    if (*got == 0) break;
    const std::span<const char> piece(buffers[current].data(), *got);
    digest.add(piece);
    if (auto written = target->writeAll(piece); !written) return abandon(written.error());
    copied += static_cast<std::int64_t>(*got);
    if (progress && total && *total > 0) progress(progressPercent(std::min(copied, *total), *total));
    if (watch.bytes) watch.bytes(copied, total);
    current ^= 1;
  }
  if (auto closed = target->close(); !closed) return abandon(closed.error());
  if (auto moved = moveIntoPlace(tempPath, cacheFile); !moved) return abandon(moved.error());
  return digest.finish();
}

}  // namespace kelvo
